// The /metrics responder when the settings ask for it.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>

#include "qemu/hostfwd.hpp"
#include "runtime/error.hpp"
#include "settings/settings.hpp"

namespace ondavel::app {

// Serves /metrics when asked; the registry must outlive the loop.
runtime::MaybeError ServeMetricsIfAsked(asio::any_io_executor ex, const settings::Settings& s,
                                        std::shared_ptr<qemu::QemuHostFwd> hostfwd);

}  // namespace ondavel::app
