/*
 * Supplies two pieces of JavaScript: one defines a window's bridge object, the other hands events
 * to that bridge. A page's call leaves as JSON with the token and an operation name, and the JSON
 * reply settles the promise the page got back. Listeners stay inside the bridge's closure, in a
 * map from event name to handlers, and the delivery script reaches them only through `__deliver`
 * and `__listens`. The bridge therefore has to be defined before events arrive; where it is
 * absent, the delivery script does nothing.
 */
#include "shell/gtk/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace tavik::shell::gtk {
namespace {

// Replies are JSON text {"ok":true,"value":...} or {"ok":false,"error":...}; `error` is a TavikError object
// or a string. Arguments travel as JSON, so keys whose value is undefined are dropped.
constexpr std::string_view kBridgeTemplate = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tavik;
  if (!channel || Object.prototype.hasOwnProperty.call(window, '__TAVIK__')) return;
  const post = channel.postMessage.bind(channel);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const token = @TOKEN@;
  const label = @LABEL@;

  const call = (op, fields) => {
    let message;
    try {
      message = stringify(Object.assign({ token, op }, fields));
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then((reply) => {
      const answer = parse(reply);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  };

  const listeners = new Map();
  let nextListener = 1;
  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(() => {
      const forEvent = listeners.get(name);
      if (forEvent) forEvent.delete(id);
    });
  };
  const listens = (event) => {
    const forEvent = listeners.get(String(event));
    return forEvent !== undefined && forEvent.size > 0;
  };
  const deliver = (event, payloadJson) => {
    const forEvent = listeners.get(event);
    if (!forEvent || forEvent.size === 0) return;
    const payload = parse(payloadJson);
    for (const handler of Array.from(forEvent.values())) {
      try {
        handler(payload);
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  };

  const bridge = {};
  Object.defineProperties(bridge, {
    label: { value: label, enumerable: true },
    invoke: {
      value: (cmd, args) => call('invoke', { cmd: String(cmd), args: args === undefined ? {} : args }),
      enumerable: true,
    },
    listen: { value: listen, enumerable: true },
    startDragging: { value: () => call('startDragging', {}), enumerable: true },
    closeWindow: { value: () => call('closeWindow', {}), enumerable: true },
    openUrl: { value: (url) => call('openUrl', { url: String(url) }), enumerable: true },
    __deliver: { value: deliver },
    __listens: { value: listens },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, '__TAVIK__', { value: bridge, enumerable: false, configurable: false, writable: false });
})();
)JS";

// Swaps the first occurrence of the placeholder for the value. The placeholder must be present: a
// failed find gives npos, and replace then throws std::out_of_range.
void replace_once(std::string& text, std::string_view placeholder, const std::string& value) {
  text.replace(text.find(placeholder), placeholder.size(), value);
}

// Turns text into a JavaScript string literal by writing it as JSON. The surrounding quotes are
// part of the result, which is why the template has none around its placeholders: the label a"b
// becomes "a\"b".
std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string bridge_script(std::string_view window_label, std::string_view token) {
  std::string script(kBridgeTemplate);
  replace_once(script, "@TOKEN@", js_string(token));
  // The label goes in last, so its own text is never searched for a placeholder.
  replace_once(script, "@LABEL@", js_string(window_label));
  return script;
}

// Returns a view of a string literal, so it stays valid for the whole run. The text uses `await`
// and free names such as `count` and `parcel`, so it has to run as the body of an async function
// that receives them as arguments. Sizes count bytes, so the body is cut before it is decoded:
// sizes 3 and 5 give the ranges 0 to 3 and 3 to 8. The offset moves on past an event nobody
// listens to as well, or every later payload would be cut in the wrong place.
std::string_view event_delivery_script() {
  // A listener that throws, or a payload that does not parse, must not keep the later events from the page. A
  // parcel is fetched only when the page listens to one of its events; the call ends once every event went,
  // so the next call's events come after these.
  return R"JS(const bridge = window.__TAVIK__;
if (bridge && typeof bridge.__deliver === 'function') {
  const hand = (name, payload) => {
    try {
      bridge.__deliver(name, payload);
    } catch (error) {
      setTimeout(() => {
        throw error;
      });
    }
  };
  if (parcel === '') {
    for (let i = 0; i < count; i++) hand(names[i], payloads[i]);
  } else {
    let wanted = false;
    for (let i = 0; i < count && !wanted; i++) wanted = bridge.__listens(names[i]);
    if (wanted) {
      try {
        const response = await fetch(parcel);
        if (!response.ok) throw new Error('the events could not be fetched');
        const body = new Uint8Array(await response.arrayBuffer());
        const decoder = new TextDecoder();
        let at = 0;
        for (let i = 0; i < count; i++) {
          const end = at + sizes[i];
          if (bridge.__listens(names[i])) hand(names[i], decoder.decode(body.subarray(at, end)));
          at = end;
        }
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  }
}
)JS";
}

}  // namespace tavik::shell::gtk
