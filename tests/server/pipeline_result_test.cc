// The request pipeline's typed results: the number the debug and access-log lines print for each
// (the access-log documentation lists them), and what the metrics count for each.
#include "server/pipeline_result.h"

#include <gtest/gtest.h>

namespace {

using R = PipelineResult;
using F = RequestFailure;

TEST(PipelineResult, EveryResultHasItsNumberAndOutcome) {
  struct Case {
    const char* name;
    PipelineResult result;
    int code;
    QueryOutcome outcome;
  } cases[] = {
      {"from the rings", R::Answered(AnswerSource::kRing), 1, QueryOutcome::kRing},
      {"from the zone cache", R::Answered(AnswerSource::kZoneCache), 2, QueryOutcome::kZoneCache},
      {"from a database zone", R::Answered(AnswerSource::kDatabaseZone), 2, QueryOutcome::kDatabaseZone},
      {"from a zone file", R::Answered(AnswerSource::kZoneFile), 3, QueryOutcome::kZoneFile},
      {"MYIP", R::Answered(AnswerSource::kMyIP), 4, QueryOutcome::kMyIP},
      {"short request", R::Unreadable(DNS_ERR_MALFORMED), 115001, QueryOutcome::kMalformed},
      {"does not fit", R::Unreadable(DNS_ERR_NO_ROOM), 115002, QueryOutcome::kMalformed},
      {"missing argument", R::Unreadable(DNS_ERR_MISSING), 115003, QueryOutcome::kMalformed},
      {"no question", R::Unreadable(DNS_ERR_NO_QUESTION), 115004, QueryOutcome::kMalformed},
      {"too many records", R::Unreadable(DNS_ERR_TOO_MANY), 115005, QueryOutcome::kMalformed},
      {"two questions", R::Unreadable(DNS_ERR_MULTI_QUESTION), 115006, QueryOutcome::kMalformed},
      {"bad name character", R::Unreadable(DNS_ERR_BAD_CHAR), 115007, QueryOutcome::kMalformed},
      {"no name", R::Failed(F::kEmptyDomain), 115101, QueryOutcome::kMalformed},
      {"not a query", R::Failed(F::kNotImplemented), 115102, QueryOutcome::kErrorReply},
      {"bad OPT record", R::Failed(F::kBadEdns), 115103, QueryOutcome::kErrorReply},
      {"zone transfer", R::Failed(F::kTransferRefused), 115104, QueryOutcome::kErrorReply},
      {"refused", R::Failed(F::kDomainRefused), 115201, QueryOutcome::kRefusedName},
      {"rejected", R::Failed(F::kDomainRejected), 115202, QueryOutcome::kDeniedName},
      {"answer too long", R::Failed(F::kAnswerNotBuilt, DNS_ERR_NO_ROOM), -2, QueryOutcome::kErrorReply},
      {"answer without a zone", R::Failed(F::kAnswerNotBuilt, DNS_ERR_MISSING), -3, QueryOutcome::kErrorReply},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PipelineCode(c.result), c.code) << c.name;
    EXPECT_EQ(PipelineOutcome(c.result), c.outcome) << c.name;
  }
  EXPECT_EQ(PipelineCode(R::NotLocal()), 0);
  EXPECT_TRUE(R::Unreadable(DNS_ERR_BAD_CHAR).Is(F::kBadDomain));
  EXPECT_TRUE(R::Unreadable(DNS_ERR_NO_QUESTION).Is(F::kMalformed));
  EXPECT_FALSE(R::Answered(AnswerSource::kRing).Is(F::kMalformed));
  EXPECT_TRUE(R::NotLocal().IsNotLocal());
}

}  // namespace
