// Texts that the sync shares with the services built on top of it, which match on them. Pure
// functions; safe from any thread.

#pragma once

#include <string>

#include "quarro-driver/bson/primitive.h"
#include "quarro-go/clienttype/client_type.h"

namespace shared::vantordependencies {

// "the <role> cluster was modified after Tandry final verification began at {T:<t> I:<i>}": the
// error the verifier's change stream reader reports when its cluster changes after the final
// verification began. The timestamp is written with its field names.
std::string ClusterModifiedPostResultErrStr(const quarrogo::clienttype::ClientType& role,
                                            const quarro::bson::Timestamp& ts);

}  // namespace shared::vantordependencies
