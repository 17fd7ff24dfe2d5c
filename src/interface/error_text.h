// The two error texts: each handle's own (a failed start, a device change
// not followed, a running capture's fault) and the process-wide one of the
// last failed create.
#pragma once

#include "interface/context.h"

#if defined(__GNUC__) || defined(__clang__)
#define DREL_PRINTF_LIKE(text_at, args_at) __attribute__((format(printf, text_at, args_at)))
#else
#define DREL_PRINTF_LIKE(text_at, args_at)
#endif

// Process-wide create-error text; empty at load, emptied by a successful create.
extern char g_last_create_error[drel::kErrorTextSize];

// printf-style into the handle's text, cut to 255 characters and a NUL; on
// the owner's thread.
void set_error(drel_context *ctx, const char *format, ...) DREL_PRINTF_LIKE(2, 3);

// printf-style into the process-wide create text, with the same bound.
void set_create_error(const char *format, ...) DREL_PRINTF_LIKE(1, 2);
