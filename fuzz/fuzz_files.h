/* Files for the harnesses: the readers under test take paths, so each input
 * goes through a real file in a private folder on tmpfs where there is one. */
#ifndef TONEJOLT_FUZZ_FUZZ_FILES_H
#define TONEJOLT_FUZZ_FUZZ_FILES_H

#include <stddef.h>
#include <stdint.h>
#include <string>

/* The process's own folder, made on first use and removed at exit. Aborts
 * when it cannot be made: a harness without it tests nothing. */
const std::string &fuzz_folder(void);

/* Replaces the file at path with exactly these bytes; aborts on failure. */
void fuzz_write_file(const std::string &path, const uint8_t *data, size_t size);

/* Removes a file the harness made; a missing one is fine. */
void fuzz_remove_file(const std::string &path);

#endif
