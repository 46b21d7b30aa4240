// Reader of INI-style files (apprc): [section] lines, key=value lines,
// comment lines starting with '#' or ';'. Lists run in reverse file order,
// so the last occurrence of a key wins.
#pragma once

struct config_entry {
    char* key;
    char* value;
    config_entry* next;
};

struct config_section {
    char* name;
    config_entry* entries;
    config_section* next;
};

config_section* misc_config(const char* user_path, const char* factory_path);
config_section* config_load(const char* path);
const char* config_lookup(config_section* config, const char* section, const char* key);
void config_free(config_section* config);
void config_set(config_section* config, const char* section, const char* key, const char* value);
void config_save(config_section* config, const char* path);
