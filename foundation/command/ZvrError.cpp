/*
 * Gives the error's explanation as a strdup'd copy, which the caller frees, or an empty string
 * when there is no error.
 */
#include <cstdlib>
#include <cstring>

#include "base/dprintf.h"
#include "command/ZvrApi.h"

char* zvr_error(ZvError** error, int flag) {
    string text;
    if (error && *error) {
        text = (*error)->explain();
        (*error)->explain(flag ? (D_ALWAYS | D_ERROR) : D_ALWAYS);
    }
    return ::strdup(text.c_str());
}
