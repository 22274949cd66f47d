// SPDX-License-Identifier: GPL-2.0-only
// Registries: a header block with an MD5-sealed table of eight named entries
// followed by their data, kept directly in a flash partition and accessed in
// whole 4096-byte blocks. Nothing is cached.
#pragma once

#include <cstdint>

enum : int {
    REG_BLOCK = 4096,
    REG_ENTRIES = 8,
    REG_NAME_SIZE = 16,
    REG_HEADER_SIZE = 212,
    REG_DATA_START = 256,
    HWINFO_BASE = 4096,
    HWINFO_CAPACITY = 512,    // the default table's "hwinfo" entry
    SYSCFG_CAPACITY = 32768,  // the default table's "syscfg" entry: the settings
};

struct reg_entry {
    char name[REG_NAME_SIZE];
    int32_t capacity;
    int32_t length;
};

struct reg_header {
    char magic[4];
    unsigned char digest[16];
    reg_entry entries[REG_ENTRIES];
};
static_assert(sizeof(reg_entry) == 24 && sizeof(reg_header) == REG_HEADER_SIZE);

extern const reg_header default_reg;

int writeregistry(const char *device, const char *name, const void *data, int len, int base);
int readregistry(const char *device, const char *name, void *buf, int size, int base);
int write_registry(const char *name, const void *data, int len);
int write_hwinfo(const char *name, const void *data, int len);
int read_registry(const char *name, void *buf, int size);
int read_hwinfo(const char *name, void *buf, int size);
