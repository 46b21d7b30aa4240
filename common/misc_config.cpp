// INI-style configuration files (apprc): loading, lookup, update and save;
// see misc_config.h.
#include "misc_config.h"

#include "regular_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// One read of a line: at most 255 characters and the terminator. Longer
// lines arrive as several pieces, each handled as a line of its own.
#define CONFIG_LINE_SIZE 256

static const char* text_or_null(const char* text)
{
    return text ? text : "(null)";
}

static void free_entries(config_entry* entry)
{
    while (entry) {
        config_entry* next = entry->next;
        free(entry->key);
        free(entry->value);
        free(entry);
        entry = next;
    }
}

void config_free(config_section* config)
{
    while (config) {
        config_section* next = config->next;
        free_entries(config->entries);
        free(config->name);
        free(config);
        config = next;
    }
}

// "[name]" followed by the line's newline; the name may be empty.
static bool is_section_line(const char* line, size_t len)
{
    return len >= 2 && line[0] == '[' && line[len - 1] == '\n' && line[len - 2] == ']';
}

// Puts a new section with the name between the brackets at the front of the
// list; false when the name is empty or memory runs out.
static bool add_section(config_section** list, const char* line, size_t len)
{
    size_t name_len = len - 3;
    if (name_len == 0)
        return false;
    config_section* section = (config_section*)calloc(1, sizeof(*section));
    char* name = strndup(line + 1, name_len);
    if (!section || !name) {
        free(section);
        free(name);
        return false;
    }
    section->name = name;
    section->next = *list;
    *list = section;
    return true;
}

// Splits a key line at its runs of '=' and puts the entry at the front of the
// section; false when the line has no value or memory runs out.
static bool add_entry(config_section* section, const char* line)
{
    char work[CONFIG_LINE_SIZE];
    snprintf(work, sizeof(work), "%s", line);
    char* save = nullptr;
    char* key = strtok_r(work, "=", &save);
    char* value = key ? strtok_r(nullptr, "=", &save) : nullptr;
    if (!key || !value)
        return false;
    size_t value_len = strlen(value);
    if (value_len > 0 && value[value_len - 1] == '\n')
        value[value_len - 1] = '\0';

    config_entry* entry = (config_entry*)calloc(1, sizeof(*entry));
    char* key_copy = strdup(key);
    char* value_copy = strdup(value);
    if (!entry || !key_copy || !value_copy) {
        free(entry);
        free(key_copy);
        free(value_copy);
        return false;
    }
    entry->key = key_copy;
    entry->value = value_copy;
    entry->next = section->entries;
    section->entries = entry;
    return true;
}

config_section* config_load(const char* path)
{
    if (!path || !*path)
        return nullptr;
    printf("load config from file %s\n", path);
    // Only a regular file, never blocking, and at most CONFIG_FILE_MAX bytes:
    // a huge file of short lines would otherwise become a huge list.
    FILE* file = regular_file_fopen(path, CONFIG_FILE_MAX);
    if (!file) {
        bool refused = errno == EINVAL || errno == EFBIG;
        printf("Failed to open file [%s]: [%s]\n", path, refused ? regular_file_why(errno) : strerror(errno));
        return nullptr;
    }

    config_section* list = nullptr;
    char line[CONFIG_LINE_SIZE];
    long read = 0;
    while (fgets(line, sizeof(line), file)) {
        size_t len = strlen(line);
        read += (long)len;
        if (read > CONFIG_FILE_MAX) {
            printf("Config file [%s] longer than %ld bytes, the rest is ignored\n", path, CONFIG_FILE_MAX);
            break;
        }
        if (line[0] == '\n' || line[0] == '#' || line[0] == ';')
            continue;
        if (is_section_line(line, len)) {
            if (!add_section(&list, line, len)) {
                printf("Failed to allocate memory for module\n");
                fclose(file);
                config_free(list);
                return nullptr;
            }
            continue;
        }
        if (!list || !add_entry(list, line))
            printf("Failed to parse config line: %s\n", line);
    }
    fclose(file);
    return list;
}

config_section* misc_config(const char* user_path, const char* factory_path)
{
    if (user_path && access(user_path, F_OK) == 0) {
        config_section* config = config_load(user_path);
        if (config) {
            printf("[misc_config] factory [%s], user [%s], loading config from [%s]\n",
                   text_or_null(factory_path), user_path, user_path);
            return config;
        }
        printf("Failed to load config from %s\n", user_path);
    }
    config_section* config = config_load(factory_path);
    if (!config)
        printf("Failed to load factory config from %s\n", text_or_null(factory_path));
    printf("[misc_config] factory [%s], user [%s], loading config from [%s]\n", text_or_null(factory_path),
           text_or_null(user_path), text_or_null(factory_path));
    return config;
}

const char* config_lookup(config_section* config, const char* section, const char* key)
{
    if (!section || !key)
        return nullptr;
    for (config_section* s = config; s; s = s->next) {
        if (strcmp(s->name, section) != 0)
            continue;
        for (config_entry* e = s->entries; e; e = e->next)
            if (strcmp(e->key, key) == 0)
                return e->value;
    }
    return nullptr;
}

void config_set(config_section* config, const char* section, const char* key, const char* value)
{
    if (!config || !section || !key || !value)
        return;
    for (config_section* s = config; s; s = s->next) {
        if (strcmp(s->name, section) != 0)
            continue;
        for (config_entry* e = s->entries; e; e = e->next) {
            if (strcmp(e->key, key) != 0)
                continue;
            // Out of memory keeps the old value rather than losing it.
            char* copy = strdup(value);
            if (copy) {
                free(e->value);
                e->value = copy;
            }
            break;
        }
    }
}

void config_save(config_section* config, const char* path)
{
    if (!config || !path)
        return;
    printf("saving config to [%s]\n", path);
    FILE* file = fopen(path, "w");
    if (!file) {
        printf("Failed to open file %s\n", path);
        return;
    }
    for (config_section* s = config; s; s = s->next) {
        fprintf(file, "[%s]\n", s->name);
        for (config_entry* e = s->entries; e; e = e->next)
            fprintf(file, "%s=%s\n", e->key, e->value);
    }
    fclose(file);
}
