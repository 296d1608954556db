#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/settings.hpp"

namespace tavik {

enum class Role : std::uint8_t { System, User, Assistant };

// "system", "user", "assistant": the names a request body and the database use.
constexpr std::string_view role_wire_name(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
  }
  return "user";
}

// "System", "User", "Assistant": the names a transmission record's payload shows.
constexpr std::string_view role_display_name(Role role) {
  switch (role) {
    case Role::System: return "System";
    case Role::User: return "User";
    case Role::Assistant: return "Assistant";
  }
  return "User";
}

// One message of a conversation as a model provider receives it.
struct ChatMessage {
  Role role = Role::User;
  std::string content;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// A provider's display name: what errors name and what storage records as the provider.
constexpr std::string_view provider_label(ProviderId id) {
  switch (id) {
    case ProviderId::Groq: return "Groq";
    case ProviderId::Xai: return "xAI";
    case ProviderId::OpenAiCompatible: return "OpenAI-compatible";
    case ProviderId::Mock: return "Mock";
  }
  return "Mock";
}

}  // namespace tavik
