// src/pms: FBB forwarding sessions and bulletin grabbing.
//
// An FBB session alternates turns. Whoever has the turn either proposes up to five messages
// ("FA"/"FB" lines and "F> XX"), which the other side answers with one "FS" line and then
// receives compressed, or says it has nothing ("FF"); "FQ" after an "FF" ends the session.
//
//   calling side (script):    forward_fbb(context, link);       // FORWARD FBB: we propose first
//   answering side (session): fbb_answering_side()               // for answer_forwarding_partner
//   bulletin grabbing:        fbb_collect(grab, home, "F0FBB,KEPS,AMSAT");   // FBBCOLLECT
//                             fbb_read(context, link, home, grab);          // FBBREAD
//                             read_fbb(context, link, home, channel, entries, call); // READFBB
//
// No mail is lost: a proposed message is marked forwarded and killed only when the partner
// answered "+" and took it whole (its next protocol line has arrived), or answered "-" (it has
// it). "=" and unknown or missing answers leave it for the next session; it is proposed at most
// once per session. A received message whose blocks, checksum or image fail is stored killed
// without its identifier (the partner's retry is taken), never reaches the new-message hook, and
// the session ends with a disconnect so that the partner keeps its copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pms/bulletin_grab.h"
#include "pms/fbb_blocks.h"
#include "pms/forward_io.h"
#include "pms/forward_proposals.h"
#include "pms/forwarding.h"

namespace korvax::pms {

// FORWARD FBB: proposes the collected messages first, then takes the partner's. Ends at "FQ",
// a failed read or transfer, or the link's loss; then asks the link to disconnect.
ForwardResult forward_fbb(ForwardContext& context, SessionLink& link);

// The answering side over a run's reader: collects what goes to the partner from the whole
// index, then lets the partner propose first.
ForwardResult answer_fbb(ForwardContext& context, ForwardIo& io);
// answer_fbb() as the session's FBB side.
FbbAnsweringSide fbb_answering_side();

// One compressed message received from a proposal; the record is stored either way.
enum class FbbReceive : std::uint8_t {
    Stored,     // whole and checked; the new-message hook has run
    Broken,     // blocks, checksum or image failed: stored killed without its identifier
    Cancelled,  // the partner sent CAN instead (its text went to the console); nothing stored
    LinkLost,   // the read failed before a header came; nothing stored
};
FbbReceive receive_fbb_message(ForwardContext& context, ForwardIo& io, const FbbProposal& proposal);
// Sends one stored message compressed (header, blocks, EOT); false when its file cannot be
// read or the link is gone. Shows "Input %d, output %d, compression %d%c\r" on the console.
bool send_fbb_message(ForwardContext& context, ForwardIo& io, const IndexRecord& record);

// --- bulletin grabbing (script statements) ---

// What FBBCOLLECT chose, kept for FBBREAD.
struct BulletinGrab {
    std::string name;                      // the grab name: log/<name>.fbb and .idx
    std::vector<std::uint64_t> positions;  // listing lines, oldest first, at most 250
};
// FBBCOLLECT name,word,word...: selects from the listing (verbose: "Found message number %ld\r"
// and "Total messages %d\r" on the console). Gives the number selected.
std::size_t fbb_collect(ForwardContext& context, BulletinGrab& grab, const std::string& home,
                        std::string_view arguments);
// FBBREAD: "F< %ld\r" per selected bulletin, receives it, waits for ">". The index file's second
// number becomes the last bulletin actually fetched. The selection is cleared.
ForwardResult fbb_read(ForwardContext& context, SessionLink& link, const std::string& home,
                       BulletinGrab& grab);
// READFBB: the lines at the entries' positions of log/readfbb.<channel>: "F< %ld\r", receive,
// ">", then "K %ld\r" (only after a good receive) and ">" again. call names the identifiers.
ForwardResult read_fbb(ForwardContext& context, SessionLink& link, const std::string& home,
                       int channel, const std::vector<std::size_t>& entries, std::string_view call);

}  // namespace korvax::pms
