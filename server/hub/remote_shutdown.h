// Ordering one online camera's computer to shut down (the web viewer's button). Always logged
// with who asked, whether or not the camera was there to hear it.
#pragma once

#include <cstdint>
#include <string>

#include "hub/hub.h"

enum class ShutdownOrderResult { Sent, NotOnline };

ShutdownOrderResult OrderRemoteShutdown(HubViewerSide& hub, int32_t cid,
                                        const std::string& requestedBy);
