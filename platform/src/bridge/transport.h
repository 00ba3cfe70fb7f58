// The event-loop half of the bridge's transport: receiving the calls that the web
// process sends for a webview and answering them. Knows nothing of admission.
#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "platform/result.h"
#include "platform/shell.h"

namespace platform::bridge {

// Reads a call's headers and body, once; on the event-loop thread.
using RequestReader = std::function<Result<CommandRequest>()>;

// One call as the event-loop half received it: who calls and what. Its headers and
// body are still in the memory files that came with the message, and stay unread
// until read_request is called, which admission comes before.
struct IncomingCall {
    std::string command;
    std::string frame_address;  // the calling document's address, from the web engine
    bool main_frame = false;
    RequestReader read_request;
};

// Reads the part of a call message that admission needs. The reader that it gives maps
// the sealed memory files: a raw body stays mapped read-only and the request's bytes
// point into that mapping; a JSON body is parsed from its mapping, which then goes.
// The reader holds the message: it must be let go on the event-loop thread.
Result<IncomingCall> decode_call(WebKitUserMessage* message);

// A resolver whose answer is sent as the message's reply, on the event-loop thread.
// Dropped unanswered, it replies with the rejection text unanswered.
Resolver reply_resolver(WebKitUserMessage* message, std::string unanswered = {});

// What a call of the command gets when nothing answers it: "Command <name> not found".
std::string unanswered_text(std::string_view command);

using CallHandler = std::function<void(IncomingCall call, Resolver resolver)>;

// Hands every call that the webview's pages make to the handler (on the event-loop
// thread). A message that cannot be read is answered with an error at once.
void receive_calls(WebKitWebView* webview, CallHandler handler);

// <directory of the running executable>/../lib/<extension subfolder>.
std::string extension_directory();

// Points the context at the web-process extension and gives it its start data.
void load_extension(WebKitWebContext* context);

}  // namespace platform::bridge
