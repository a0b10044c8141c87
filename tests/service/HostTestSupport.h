// Former home of the host tests' folder and file helpers, which are now those
// of every suite: include TempDir.h and use TTempDir instead.
#pragma once

#include "TempDir.h"

using TTempFolder = TTempDir;
