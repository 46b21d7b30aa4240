// One slowdown factor for every wall-clock bound that judges how fast the
// product acts: a test writes the bound the plain build holds to, and the
// factor widens it for builds that run slower by construction and for slow
// machines. Deadlines that only end a wait for an event are not judged this
// way: they stay generous, and below the per-test timeout.
#pragma once

// How much slower this build runs than the plain host build: 1 there, a
// measured value per sanitizer build and for the cross build run under
// emulation. Several tests at once on two loaded cores are part of what the
// bases already allow for.
double build_slowdown_factor();

// The build's factor times TAMZU_TEST_SLOWDOWN (a positive number, default
// 1), so that a machine slower than those the bases were measured on can
// still pass. An unusable value is reported once on stderr and ignored.
double test_slowdown_factor();

// base_ms times test_slowdown_factor(), rounded up.
int slowed_ms(int base_ms);

// The daemon runs a due soft timer, and a deferred action, at its main
// loop's next pass, 200 ms apart: one due delay_ms after it was armed comes
// no later than that plus a pass plus the 150 ms a loaded machine adds to
// the plain build, times the factor.
int soft_timer_deadline_ms(int delay_ms);
