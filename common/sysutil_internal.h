// Seams of the system utilities for their tests: the two table readers on a
// file of the caller's choice, and the remembered start times.
#pragma once

#include <ctime>

int read_default_gateway_from(const char* route_path, char* gateway);
int read_nameserver_from(const char* resolv_path, char* nameserver);
void set_start_time(time_t wall_start, time_t mono_start);
