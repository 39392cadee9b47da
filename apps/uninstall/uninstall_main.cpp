/*
 * Program entry that hands the whole uninstall to RunUninstall and exits with its result.
 */
#include "apps/uninstall/uninstaller.h"

int wmain() {
    return uninstall::RunUninstall();
}
