/*
 * Holds a listener's descriptor and builds its log text on first use; the text is then kept, so a
 * changed port or path needs identityText emptied, as setPath does.
 */
#include "frame/ListenInfo.h"

#include "stream/FileDesc.h"

ListenInfo::~ListenInfo() { delete fd; }

void ListenInfo::close() {
    if (fd) fd->close();
}

int ListenInfo::get_fd() const { return fd ? fd->get_fd() : -1; }

const string& InetListenInfo::identity() {
    if (identityText.length() == 0) identityText = string("port ") + string(port);
    return identityText;
}

void UnixListenInfo::setPath(const char* p) {
    path = p ? p : "";
    identityText = "";
}

const string& UnixListenInfo::identity() {
    if (identityText.length() == 0) identityText = string("path ") + path;
    return identityText;
}
