/*
 * Pins the full text of ClusterModifiedPostResultErrStr for both roles, because callers match on
 * it.
 */
#include "shared/vantordependencies/vantor_dependencies.h"

#include <gtest/gtest.h>

namespace shared::vantordependencies {
namespace vantor_dependencies_test {

TEST(ClusterModifiedPostResultErrStr, NamesTheRoleAndTheTimestampWithFieldNames) {
  EXPECT_EQ(ClusterModifiedPostResultErrStr(quarrogo::clienttype::Source,
                                            quarro::bson::Timestamp{.T = 100, .I = 2}),
            "the source cluster was modified after Tandry final verification began at "
            "{T:100 I:2}");
  EXPECT_EQ(ClusterModifiedPostResultErrStr(quarrogo::clienttype::Destination,
                                            quarro::bson::Timestamp{.T = 4294967295, .I = 0}),
            "the destination cluster was modified after Tandry final verification began at "
            "{T:4294967295 I:0}");
}

}  // namespace vantor_dependencies_test
}  // namespace shared::vantordependencies
