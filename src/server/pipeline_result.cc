// The printed numbers and the metrics of the request pipeline's results.
#include "server/pipeline_result.h"

namespace {

// The subtraction turns a negative codec error into its magnitude above the base: an error of -3
// prints as 115003.
constexpr int kCodecErrorBase = 115000;  // 115001..115006 for the codec's errors -1..-6

}  // namespace

// Answered results print their source as 1 to 4, with zone cache and database zones both printing
// 2. Failures print a fixed code from the 115xxx range, except the two failures that carry the
// codec's error.
int PipelineCode(const PipelineResult& result) {
  switch (result.kind) {
    case PipelineResult::Kind::kNotLocal:
      return 0;
    case PipelineResult::Kind::kAnswered:
      switch (result.source) {
        case AnswerSource::kRing: return 1;
        case AnswerSource::kZoneCache:
        case AnswerSource::kDatabaseZone: return 2;
        case AnswerSource::kZoneFile: return 3;
        case AnswerSource::kMyIP: return 4;
      }
      // If the source is outside the listed cases, the break leads to the final return, which
      // prints 0.
      break;
    case PipelineResult::Kind::kFailed:
      switch (result.failure) {
        case RequestFailure::kMalformed: {
          const int code = result.codecError;
          // Only the codec's errors -1 to -6 are mapped: -2 gives 115000 - (-2) = 115002. Any
          // other value, such as -7, is printed as it stands.
          return code <= -1 && code >= -6 ? kCodecErrorBase - code : code;
        }
        case RequestFailure::kBadDomain: return 115007;
        case RequestFailure::kEmptyDomain: return 115101;
        case RequestFailure::kNotImplemented: return 115102;
        case RequestFailure::kBadEdns: return 115103;
        case RequestFailure::kTransferRefused: return 115104;
        case RequestFailure::kDomainRefused: return 115201;
        case RequestFailure::kDomainRejected: return 115202;
        // The codec's error is printed as it stands, unlike kMalformed, whose errors -1 to -6 are
        // moved into the 115001..115006 range.
        case RequestFailure::kAnswerNotBuilt: return result.codecError;
      }
      break;
  }
  return 0;
}

// Unlike PipelineCode, answered results keep database zones apart from the zone cache. Refused and
// rejected names are counted apart, and every reading failure counts as malformed. Everything
// else, kNotLocal included, falls through to kErrorReply.
QueryOutcome PipelineOutcome(const PipelineResult& result) {
  if (result.kind == PipelineResult::Kind::kAnswered) {
    switch (result.source) {
      case AnswerSource::kRing: return QueryOutcome::kRing;
      case AnswerSource::kZoneCache: return QueryOutcome::kZoneCache;
      case AnswerSource::kDatabaseZone: return QueryOutcome::kDatabaseZone;
      case AnswerSource::kZoneFile: return QueryOutcome::kZoneFile;
      case AnswerSource::kMyIP: return QueryOutcome::kMyIP;
    }
  }
  if (result.kind == PipelineResult::Kind::kFailed) {
    switch (result.failure) {
      case RequestFailure::kDomainRejected: return QueryOutcome::kDeniedName;
      case RequestFailure::kDomainRefused: return QueryOutcome::kRefusedName;
      case RequestFailure::kMalformed:
      case RequestFailure::kBadDomain:
      case RequestFailure::kEmptyDomain: return QueryOutcome::kMalformed;
      // These four failures break out of the switch and are counted as an error reply.
      case RequestFailure::kNotImplemented:
      case RequestFailure::kAnswerNotBuilt:
      case RequestFailure::kBadEdns:
      case RequestFailure::kTransferRefused: break;
    }
  }
  return QueryOutcome::kErrorReply;  // an opcode not served, a local answer that could not be built
}
