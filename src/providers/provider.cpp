/*
 * Gives log fields a fixed name for a provider, with "Mock" for a value outside the enumeration.
 */
#include "providers/provider.hpp"

namespace tavik::providers {

std::string_view debug_name(ProviderId provider) {
  switch (provider) {
    case ProviderId::Groq: return "Groq";
    case ProviderId::Xai: return "Xai";
    case ProviderId::OpenAiCompatible: return "OpenAiCompatible";
    case ProviderId::Mock: return "Mock";
  }
  return "Mock";
}

}  // namespace tavik::providers
