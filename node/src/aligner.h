// The Node-API class over drel_align, registered by the addon's Init where
// the aligner was built.
#pragma once

#include <napi.h>

namespace drel_node {
Napi::Function define_aligner(Napi::Env env);
} // namespace drel_node
