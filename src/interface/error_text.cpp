#include "interface/error_text.h"

#include "interface/running_fault.h"
#include "setup/follow.h"

#include <cstdarg>
#include <cstdio>

char g_last_create_error[drel::kErrorTextSize];

void set_error(drel_context *ctx, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(ctx->error_text, sizeof ctx->error_text, format, args);
    va_end(args);
    drel::running_faults_seen(ctx); // this message is the newer one
}

void set_create_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_last_create_error, sizeof g_last_create_error, format, args);
    va_end(args);
}

extern "C" const char *drel_last_error(const drel_context *ctx) {
    if (ctx == nullptr) {
        return g_last_create_error;
    }
    // A rebuild on the watch's thread leaves its message for this thread,
    // the one that owns the handle's text.
    drel::take_follow_message(const_cast<drel_context *>(ctx));
    // Likewise a running capture's report of why it delivers only silence.
    drel::take_running_fault(const_cast<drel_context *>(ctx));
    return ctx->error_text;
}
