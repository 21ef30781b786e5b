// Package recognition: the package reader's directory walk, which accepts only the shape of our packages.
#include "package/own_package.h"

#include "package/package_reader.h"

namespace talvo {

bool isOwnPackage(const char* path) noexcept {
    PackageReader reader;
    return reader.open(path) == PackageOpen::ok;
}

}  // namespace talvo
