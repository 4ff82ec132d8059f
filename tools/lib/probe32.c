/* The test command's probe for 32-bit Windows programs: built by the i686
 * toolchain and run under the 32-bit Wine loader, it says that it ran and
 * that it is a 32-bit program. */
#include <stdio.h>

int main(void) {
    if (sizeof(void*) != 4) return 1;
    puts("32-bit program ran");
    return 0;
}
