// What the metrics count for each result of the request pipeline.
#include "server/dns_server.h"

QueryOutcome PipelineOutcome(int result, bool permanentZone) {
  switch (result) {
    case kFromRing: return QueryOutcome::kRing;
    case kFromZoneCache: return permanentZone ? QueryOutcome::kDatabaseZone : QueryOutcome::kZoneCache;
    case kFromZoneFile: return QueryOutcome::kZoneFile;
    case kFromMyIP: return QueryOutcome::kMyIP;
    case kDomainRejected: return QueryOutcome::kDeniedName;
    case kDomainRefused: return QueryOutcome::kRefusedName;
    case kBadDomain:
    case kEmptyDomain: return QueryOutcome::kMalformed;
    default: break;
  }
  if (result > kParseErrorBase && result < kBadDomain) return QueryOutcome::kMalformed;
  return QueryOutcome::kErrorReply;  // a local answer that could not be built
}
