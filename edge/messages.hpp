// The edge's message records (namespace dadur_edge::messages): the envelope and its attachments,
// the message types, the signed receipts, federation announcements and the small content, chunk
// and text bodies.
#pragma once

#include "edge/announcement.hpp"
#include "edge/attestations.hpp"
#include "edge/content_messages.hpp"
#include "edge/envelope.hpp"
#include "edge/message_types.hpp"
