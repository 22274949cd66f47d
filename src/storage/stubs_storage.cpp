// Placeholder definitions until the storage code lands.
#include "storage/md5.h"
#include "storage/registry.h"
#include "storage/reset.h"
// Lets code that uses the MD5, registry and reset interfaces link and start: the functions
// returning int report -1 without touching their buffers, the MD5 functions write no digest, so an
// output array keeps what it held, and default_reg is a zero-initialised header.
void MD5Init(MD5_CTX *) {}
void MD5Update(MD5_CTX *, const unsigned char *, size_t) {}
void MD5Final(unsigned char *, MD5_CTX *) {}
void MD5Transform(uint32_t *, const unsigned char *) {}
void MD5(const unsigned char *, size_t, unsigned char *) {}
const reg_header default_reg{};
int writeregistry(const char *, const char *, const void *, int, int) { return -1; }
int readregistry(const char *, const char *, void *, int, int) { return -1; }
int write_registry(const char *, const void *, int) { return -1; }
int write_hwinfo(const char *, const void *, int) { return -1; }
int read_registry(const char *, void *, int) { return -1; }
int read_hwinfo(const char *, void *, int) { return -1; }
int reset_syscfg(void) { return -1; }
int reset(void) { return -1; }
int reboot_device(void) { return -1; }
