#include "agent/forwarder.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "core/payloads.hpp"

namespace tavik::agent {

void forward_turn_deltas(runtime::Receiver<providers::StreamDelta> receiver, std::shared_ptr<EventSink> events,
                         std::string turn_id, std::stop_token stop) {
  // Everything queued is taken at once, so a provider that runs ahead costs one wake-up per batch, not one
  // per piece.
  std::vector<providers::StreamDelta> pieces;
  while (receiver.receive_all(pieces)) {
    for (providers::StreamDelta& item : pieces) {
      TurnUpdate update = std::visit(
          [&](auto&& piece) -> TurnUpdate {
            using Piece = std::decay_t<decltype(piece)>;
            if constexpr (std::is_same_v<Piece, providers::stream_delta::Content>)
              return turn_update::Delta{turn_id, std::move(piece.text)};
            else
              return turn_update::Reasoning{turn_id, std::move(piece.text)};
          },
          std::move(item));
      // Pages slower than the provider hold the stream back here (and the full channel holds the provider),
      // rather than letting the pieces pile up on their way to the pages.
      if (!stop.stop_requested()) events->wait_for_room();
      (void)emit(*events, std::move(update));
    }
    pieces.clear();
  }
}

}  // namespace tavik::agent
