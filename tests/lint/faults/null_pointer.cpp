// A fault for the cppcheck check to find: a record read through a pointer
// that is null on one path.
#include <stddef.h>

struct geometry {
    unsigned int sectors;
    unsigned int heads;
};

unsigned int cylinder_sectors(const struct geometry *given, bool use_default)
{
    const struct geometry *chosen = use_default ? NULL : given;
    if (use_default)
        return chosen->sectors * chosen->heads;
    return given->sectors * given->heads;
}
