#pragma once
// Every record daemon, command line and desktop app exchange.

#include "tarn_proto/browser.hpp"   // BrowserInputEvent, AppBrowserOp, BrowserEvent
#include "tarn_proto/messages.hpp"  // ClientMsg, ServerMsg, SharedServerMsg
#include "tarn_proto/notify.hpp"    // Notification, LogEntry
#include "tarn_proto/rpc.hpp"       // RpcRequest, RpcResponse, RpcError
#include "tarn_proto/tree.hpp"      // Tree, Folder, Workspace, Pane, Surface, Layout, status
