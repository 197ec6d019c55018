// nodeserver's network side, on the library's server core (server/MessageServer.h).
//
// Each client is a session whose conversation is a ClientSession: requests go to it as they
// arrive while it wants more (at most SESSION_MAX_PENDING_REQUESTS wait), and it is asked for
// its next answer only while the client's output has room (at most
// CLIENT_OUTGOING_WATERMARK result messages wait in its gateway), so answers are produced as
// fast as the client takes them and no faster. The core enforces the rest: the request size
// limits below, the timeouts, the session limits, and the drop of a client that breaks them,
// logged once with the reason. Each session is also the client's HubClient: the hub queues its
// watch events with SendMessage, and its end takes the client's home away (Hub::ClientGone).
//
// Threads: one; everything here runs on the thread that calls Run.
#ifndef NODESERVER_NODESERVER_H
#define NODESERVER_NODESERVER_H

#include "norvex/server/MessageServer.h"
#include "programs/nodeserver/Hub.h"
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
// Watch events queued for one client and not yet written, at most: a watcher that falls this
// far behind is dropped, so that a reader that stopped costs bounded memory. Events go out
// past the marks above (a change is never held back for a slow watcher).
static const uint64 CLIENT_MAX_EVENT_BACKLOG_BYTES = 8 * 1024 * 1024;

class NodeServer : public MessageServer {
public:
   // The hub (and its tree) must outlive the server. Sets nodeserver's request and output
   // limits; the others keep the core's defaults until set.
   explicit NodeServer(Hub & hub);
   // Ends every client's session while the tree is still there.
   ~NodeServer() override;

   ServerSession * CreateSession(uint32 peerAddress) override;

private:
   Hub & _hub;
};

// The name the hub gives the home of a client whose certificate it verified (--tls-client-ca):
// the certificate's common name, or without one its first subject alternative name, with every
// byte but letters, digits and "-._@:+=,~" written as '_', so that it is one node name (no
// blank, control or pattern character) that a pattern matches as it is. Different
// certificates may give the same name; the session number still tells their homes apart.
// Empty when the identity holds neither.
String GetCertificateNodeName(const TLSPeerIdentity & identity);

// GetCertificateNodeName of a session's peer: 0 and outName set, or -1 (outName empty) for a
// plaintext session, a peer without a certificate, or a certificate that names nobody.
status_t GetClientCertificateName(const ServerSession & session, String & outName);

}  // namespace norvex

#endif
