/*
 * Takes over the settings, both cluster clients and the source filter when a Checker is built; the
 * two topologies keep their "unknown" defaults until setTopologies replaces them.
 */
#include "verifier/metadatachecks/checker.h"

namespace verifier::metadatachecks {

Checker::Checker(vsettings::Settings settings, const shared::logger::Logger& logger,
                 watcher::Client src_watcher, watcher::Client dst_watcher,
                 namespacefilter::Filter src_namespace_filter)
    : settings_(std::move(settings)),
      logger_(logger.WithComponent("metadata checker")),
      srcWatcher_(std::move(src_watcher)),
      dstWatcher_(std::move(dst_watcher)),
      srcNamespaceFilter_(std::move(src_namespace_filter)) {}

}  // namespace verifier::metadatachecks
