/*
 * Asks each connection that Alive() returns to close itself.
 */
#include "web/web_connection_set.h"

void WebConnectionSet::CloseAll() {
    for (const auto& connection : Alive()) {
        connection->Close();
    }
}
