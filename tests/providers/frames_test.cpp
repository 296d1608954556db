/*
 * Sets out which JSON the parsers for stream frames and model lists accept. For frames, summary
 * flattens the parsed result into one line, so a table can set raw data beside its reading,
 * refusals and error frames included. For model lists, whole entries are compared first, and then
 * a row of bodies has to be refused. Unknown members are ignored in both, but a wrong type, a
 * repeated key or a number out of range in a member that is read spoils the whole input.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/frames.hpp"

namespace tavik::providers {
namespace {

// A frame summed up as text, so a table can say what each one reads as.
std::string summary(std::string_view data) {
  auto frame = parse_stream_frame(data);
  if (!frame) return "unparsable";
  if (const auto* error = std::get_if<StreamErrorFrame>(&*frame)) return "error: " + error->message;
  // Errors have returned by now, so the frame must hold a chunk. std::get would throw on anything
  // else and fail the test.
  const auto& chunk = std::get<ChatCompletionChunk>(*frame);
  std::string out = "choices=" + std::to_string(chunk.choices.size());
  if (!chunk.choices.empty()) {
    // Only the first choice is spelled out, and the number in front shows that others were read:
    // two choices with "a" and "b" give "choices=2 content=a".
    const auto& choice = chunk.choices.front();
    const auto show = [&](std::string_view name, const std::optional<std::string>& value) {
      // An absent or null member prints nothing, while an empty string prints its name and an
      // equals sign. The table depends on this to tell the two apart.
      if (value) out.append(" ").append(name).append("=").append(*value);
    };
    show("content", choice.delta.content);
    show("reasoning_content", choice.delta.reasoning_content);
    show("reasoning", choice.delta.reasoning);
    show("finish", choice.finish_reason);
  }
  if (chunk.usage) {
    // A dash stands for a count that was not given. A usage object without counts reads "-/-/-",
    // which differs from having no usage at all, where this part is left out.
    const auto show = [](const std::optional<std::uint32_t>& n) { return n ? std::to_string(*n) : "-"; };
    out += " usage=" + show(chunk.usage->prompt_tokens) + "/" + show(chunk.usage->completion_tokens) + "/" +
           show(chunk.usage->total_tokens);
  }
  return out;
}

TEST(StreamFrame, ReadsTheMembersItUsesAndIgnoresTheRest) {
  struct Case {
    std::string data;
    std::string reads_as;
  };
  // Null is fine for content, reasoning, finish_reason, usage and error, but not for choices or
  // delta, which may only be absent or well formed. Token counts must be written as integers that
  // fit 32 unsigned bits: 4294967295 passes, while 4294967296, -1, 1.5 and even 1e3 make the frame
  // unparsable.
  const std::vector<Case> cases = {
      {R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}]})",
       "choices=1 content=Hi"},
      {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})", "choices=2 content=a"},
      {R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"think"}}]})",
       "choices=1 reasoning_content= reasoning=think"},
      {R"({"choices":[{"delta":{"content":null,"reasoning":null},"finish_reason":"stop"}]})", "choices=1 finish=stop"},
      {R"({"choices":[{}]})", "choices=1"},
      {R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})",
       "choices=0 usage=10/5/15"},
      {R"({"usage":{"prompt_tokens":4294967295}})", "choices=0 usage=4294967295/-/-"},
      {R"({"usage":null})", "choices=0"},
      {R"({"usage":{}})", "choices=0 usage=-/-/-"},
      {R"({})", "choices=0"},
      {R"({"x_groq":{"id":"r"},"object":"chat.completion.chunk","choices":[]})", "choices=0"},
      {R"({"choices":null})", "unparsable"},
      {R"({"choices":[{"delta":null}]})", "unparsable"},
      {R"({"choices":{}})", "unparsable"},
      {R"({"choices":[7]})", "unparsable"},
      {R"({"choices":[{"delta":{"content":5}}]})", "unparsable"},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "unparsable"},
      {R"({"choices":[],"choices":[]})", "unparsable"},
      {R"({"usage":{"total_tokens":4294967296}})", "unparsable"},
      {R"({"usage":{"total_tokens":-1}})", "unparsable"},
      {R"({"usage":{"total_tokens":1.5}})", "unparsable"},
      {R"({"usage":{"total_tokens":1e3}})", "unparsable"},
      {R"({"usage":7})", "unparsable"},
      {R"([1,2])", "unparsable"},
      {R"("text")", "unparsable"},
      {R"({"choices":[]} trailing)", "unparsable"},
      {R"({"choices":[)", "unparsable"},
      {"[done]", "unparsable"},
      {R"({"error":{"message":"Rate limit exceeded","type":"rate_limit"}})", "error: Rate limit exceeded"},
      {R"({"error":{"code":"server_overloaded"}})", "error: server_overloaded"},
      {R"({"error":"Upstream timed out"})", "error: Upstream timed out"},
      {R"({"error":{}})", R"(error: {"error":{}})"},
      {R"({"error":null,"choices":[]})", "choices=0"},
  };
  // An error member wins over the chunk reading. Its text is the message, the code or the plain
  // string, and the raw frame when the object is empty. A null error leaves an ordinary chunk.
  for (const auto& c : cases) EXPECT_EQ(summary(c.data), c.reads_as) << c.data;
}

TEST(ModelList, ReadsEntriesInTheRepliesOrder) {
  // The body has spaces around it and an entry with an extra member, and neither may matter. A
  // member that is missing and one that is null both read as nullopt.
  auto models =
      parse_model_list(R"( {"object":"list","data":[{"id":"b","owned_by":"x"},{"id":"a","context_window":8192},)"
                       R"({"id":"B","owned_by":null,"context_window":null,"active":true}]} )");
  ASSERT_TRUE(models.has_value());
  // The order b, a, B shows that the list is not sorted and that names differing only in case stay
  // separate.
  const std::vector<AvailableModel> expected = {
      {"b", "x", std::nullopt}, {"a", std::nullopt, 8192}, {"B", std::nullopt, std::nullopt}};
  EXPECT_EQ(*models, expected);
  // A reply without data counts as an empty list, whereas a null data is refused in the next test.
  EXPECT_EQ(parse_model_list("{}").value(), std::vector<AvailableModel>());
  EXPECT_EQ(parse_model_list(R"({"data":[]})").value(), std::vector<AvailableModel>());
}

TEST(ModelList, RefusesEveryFormThatIsNotAModelList) {
  // One bad entry refuses the whole list, so a caller does not get part of one. As with token
  // counts, 8192.0 and 8e3 fail although their values are whole, and 4294967296 is one more than
  // 32 bits hold. A second JSON value after a good list is refused as well.
  const std::vector<std::string> bodies = {
      R"({"data":null})",
      R"({"data":{}})",
      R"({"data":[{"owned_by":"x"}]})",
      R"({"data":[{"id":7}]})",
      R"({"data":[{"id":"a","context_window":4294967296}]})",
      R"({"data":[{"id":"a","context_window":-1}]})",
      R"({"data":[{"id":"a","context_window":8192.5}]})",
      R"({"data":[{"id":"a","context_window":8192.0}]})",
      R"({"data":[{"id":"a","context_window":8e3}]})",
      R"({"data":[{"id":"a","id":"b"}]})",
      R"({"data":[],"data":[]})",
      R"([])",
      "<html><body>Models</body></html>",
      "",
      R"({"data":[]} {})",
  };
  for (const auto& body : bodies) EXPECT_FALSE(parse_model_list(body).has_value()) << body;
}

}  // namespace
}  // namespace tavik::providers
