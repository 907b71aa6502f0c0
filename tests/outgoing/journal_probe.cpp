// The journal crash probe: opens the outgoing journal in its own process and moves
// operations through PREPARED, SENDING and a final state (abandoning every third),
// printing "ack <operation id> <state>" after each commit that returned. The crash
// test kills it at random instants.
//   journal_probe <journal folder> <owner binding> <first operation number> <count>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "journal_fixtures.hpp"
#include "outgoing/outgoing_journal.hpp"

namespace {

using namespace selka;
using namespace selka::outgoing;

void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

bool step(const OutgoingJournal& journal, Record& record, DeliveryState state, std::string& digest) {
    auto lock = lock_outgoing_journal(journal);
    if (!lock) return say("error " + lock.error()), false;
    const JournalExpectation expectation = digest.empty() ? JournalExpectation{} : JournalExpectation{digest};
    Record next = record;
    next.state = state;
    if (state == DeliveryState::SENT || state == DeliveryState::UNKNOWN) {
        next.provider_message_id = "m-" + record.frozen.operation_id;
        next.provider_thread_id = "t-" + record.frozen.operation_id;
    }
    if (state == DeliveryState::UNKNOWN) next.reason = UnknownReason::TRANSPORT_AMBIGUOUS;
    auto committed = commit_outgoing_record(journal, *lock, next, expectation, JournalGuardKind::Plain);
    if (!committed) return say("error " + committed.error()), false;
    say("ack " + record.frozen.operation_id + " " + std::string(delivery_state_word(state)));
    record = std::move(next);
    digest = *committed;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    auto journal = open_outgoing_journal(argv[1], argv[2]);
    if (!journal) return say("error " + journal.error()), 1;
    say("open");
    const unsigned long first = std::stoul(argv[3]);
    const unsigned long count = std::stoul(argv[4]);
    const auto now = system_journal_seams().now_seconds();
    for (unsigned long n = first; n < first + count; ++n) {
        Record record = test::prepared_record((*journal)->owner(), test::operation_id_of(n), now);
        record.session = (*journal)->session();
        std::string digest;
        if (!step(**journal, record, DeliveryState::PREPARED, digest)) return 1;
        if (n % 3 == 0) {
            if (!step(**journal, record, DeliveryState::ABANDONED, digest)) return 1;
            continue;
        }
        if (n % 5 == 0) continue; // left prepared
        if (!step(**journal, record, DeliveryState::SENDING, digest)) return 1;
        if (!step(**journal, record, n % 2 ? DeliveryState::SENT : DeliveryState::UNKNOWN, digest)) return 1;
    }
    say("done");
    return 0;
}
