// Set-up functions of the type families, in the module's registration order.
#ifndef PALLUM_NUBREL_FAMILIES_H
#define PALLUM_NUBREL_FAMILIES_H

#include "module.h"

namespace nubrel {
}  // namespace nubrel

#endif
