// Checks a complete configuration before the server is built and before a runtime override
// is accepted: values that must not be 0, names outside their set, an exposed listener
// without a CORS allowlist, proxy entries that are not addresses, TLS without its files.
// Also logs the two warnings (target tandemquill::config) and the advisories.
#pragma once

#include "tandemquill/config.hpp"
#include "tandemquill/config_registry.hpp"

namespace tandemquill::config {

// Throws ServerError (InvalidInput) with the first failing rule's message. In strict mode
// (server.strict_config) an Error-level advisory refuses the configuration too.
// `env` is consulted for TANDEMQUILL_TEST only.
void validate(const Config& cfg, const config_registry::Environment& env);
void validate(const Config& cfg);  // the process environment

}  // namespace tandemquill::config
