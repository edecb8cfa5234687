#pragma once
// The public keys that sign this build's manifests, each as 128 hex digits (X then Y); empty in a
// build without keys, which then neither fetches nor requires a signature.
//
// Defined outside orvex_core in a translation unit that CMake generates (cmake/manifest_keys.cmake):
// the product links the one made from ORVEX_MANIFEST_PUBLIC_KEYS, and a test executable can link
// one of test keys instead without a second build of everything else.
#include <span>
#include <string_view>

std::span<const std::string_view> BuiltInManifestKeys();
