// The delivery reconciliation probe: before a new Pi turn of a Journey is admitted, every
// completed turn of its journal must have its Pi-backed item in the outbox and stand at
// outbox_enqueued.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "append_outbox/outbox_context.h"
#include "support/result.h"

namespace tesselin::append_outbox {

// Receipt of the journal step: this prefix and the record's run id.
inline constexpr std::string_view kDeliveryMaterializedReceiptPrefix = "delivery-materialized-";

// For each deliverable record of the Journey's journal, in journal order: builds the
// turn's Pi-backed item from the record and its session, inserts it when the outbox has no
// item of the turn (or replaces a legacy item that says the same, in place), checks an
// item already there, and moves the record to outbox_enqueued. Answers how many records
// stand at outbox_enqueued with an agreeing item afterwards.
//
// The probe fails only when the journal or the outbox cannot be read ("turn_journal_
// unavailable", the journal's codes, a refused Journey id's sentence, "ostrel_append_
// outbox_unavailable", the outbox's codes); a single record that cannot be brought in line
// is skipped and tried again on the next run. An item of the outbox that breaks the item
// rules is set aside by the outbox and never blocks the probe.
//
// Runs under the desktop command lock; it takes the Journey's stripe and the outbox lock
// itself, never both at once, and neither while it reads a session file.
support::Result<std::size_t, std::string> probe_delivery_reconciliation(
    const OutboxContext& context, std::string_view journey_id);

}  // namespace tesselin::append_outbox
