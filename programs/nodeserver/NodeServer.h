// nodeserver's network side, on the library's server core (server/MessageServer.h).
//
// Each client is a session whose conversation is a ClientSession: requests go to it as they
// arrive while it wants more (at most SESSION_MAX_PENDING_REQUESTS wait), and it is asked for
// its next answer only while the client's output has room (at most
// CLIENT_OUTGOING_WATERMARK result messages wait in its gateway), so answers are produced as
// fast as the client takes them and no faster. The core enforces the rest: the request size
// limits below, the timeouts, the session limits, and the drop of a client that breaks them,
// logged once with the reason.
//
// Threads: one; everything here runs on the thread that calls Run.
#ifndef NODESERVER_NODESERVER_H
#define NODESERVER_NODESERVER_H

#include "norvex/server/MessageServer.h"
#include "programs/nodeserver/NodeTree.h"

namespace norvex {

// The largest request frame body a client may send, inclusive; a larger one gets the client
// dropped before its bytes are buffered.
static const uint32 NODESERVER_MAX_REQUEST_BYTES = 64 * 1024;
// The most fields and values a request may hold (its nested messages' included), so that
// a request's bytes cannot turn into many times their size in memory.
static const uint32 NODESERVER_MAX_REQUEST_FIELDS_AND_ITEMS = 256;
// Result messages queued in a client's gateway at most (the frame being written not counted),
// and the bytes they may come to.
static const uint32 CLIENT_OUTGOING_WATERMARK = 2;
static const uint64 CLIENT_OUTGOING_BYTES = 256 * 1024;

class NodeServer : public MessageServer {
public:
   // The tree must outlive the server. Sets nodeserver's request and output limits; the
   // others keep the core's defaults until set.
   explicit NodeServer(const NodeTree & tree);
   // Ends every client's session while the tree is still there.
   ~NodeServer() override;

   ServerSession * CreateSession(uint32 peerAddress) override;

private:
   const NodeTree & _tree;
};

// The name the hub gives the home of a client whose certificate it verified (--tls-client-ca):
// the certificate's common name, or without one its first subject alternative name, as the
// identity gives it (printable ASCII, a backslash doubled: io/TLSSocketDataIO.h) with '/' and
// the pattern characters '*', '?', '[', ']' written as \xNN too, so that it is one node name
// that a pattern matches only as itself. Empty when the identity holds neither.
String GetCertificateNodeName(const TLSPeerIdentity & identity);

// GetCertificateNodeName of a session's peer: 0 and outName set, or -1 (outName empty) for a
// plaintext session, a peer without a certificate, or a certificate that names nobody.
status_t GetClientCertificateName(const ServerSession & session, String & outName);

// Writes the value as decimal text and a line end to fileName, through a temporary file that
// is renamed into place, so that a reader never sees a partial number. what names the file in
// the error line ("port file"). 0, or -1 (logged).
status_t WriteNumberFile(const char * fileName, uint64 value, const char * what);

// WriteNumberFile for the port listened on.
status_t WritePortFile(const char * fileName, uint16 port);

}  // namespace norvex

#endif
