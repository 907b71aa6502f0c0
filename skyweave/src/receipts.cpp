/*
 * Keeps the journal of module receipts: one canonical JSON line per receipt, chained by SHA-256
 * digests, beside a head record naming the last acknowledged receipt and an identity record fixing
 * the catalogue digest. load_receipt_journal checks the whole journal, creates the records of a
 * fresh root and settles what an interrupted append left behind; append_lifecycle_receipt
 * completes, checks and writes one more receipt. Both pass each receipt through
 * check_receipt_step, so loading and appending obey the same rules. An append writes the line,
 * then the head, then memory, and recovery on loading relies on that order.
 */
#include "skyweave/receipts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/file_info.hpp"
#include "platform/json_full.hpp"
#include "platform/try.hpp"
#include "skyweave/canonical_json.hpp"
#include "skyweave/module_files.hpp"
#include "skyweave/record_reader.hpp"
#include "skyweave/registry.hpp"
#include "skyweave/value_rules.hpp"

namespace selka::skyweave {
namespace {

// Most events fix their health in follows_event_rule; TRANSITION does not, so for that event this
// list is the only limit.
constexpr std::array<std::string_view, 6> kHealths = {
    "VERIFIED", "AWAITING_PERMISSIONS", "BOUND", "RUNNING", "STOPPED", "HOLD"};

struct StatePair {
    std::string_view from;
    std::string_view to;
};
// The pairs form one chain: each state has a single successor, and DISCONNECTED has none. A step
// such as READY to QUIET is refused because it skips ACTIVE.
constexpr std::array<StatePair, 7> kAllowedTransitions = {{
    {"AVAILABLE", "VERIFIED"},
    {"VERIFIED", "PERMISSIONS"},
    {"PERMISSIONS", "BOUND"},
    {"BOUND", "READY"},
    {"READY", "ACTIVE"},
    {"ACTIVE", "QUIET"},
    {"QUIET", "DISCONNECTED"},
}};

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

bool is_decimal_text(std::string_view text) {
    // The empty test is needed because all_of is true for an empty range.
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The values every receipt must hold whatever its event.
bool has_valid_values(const Receipt& receipt) {
    if (!is_valid_module_id(receipt.module_id) || !is_valid_module_version(receipt.module_version) ||
        !is_digest_text(receipt.module_sha256))
        return false;
    // Instances count from 1, the number a first INSTALL must carry, so 0 never names an
    // installation.
    if (receipt.instance == 0 || !is_decimal_text(receipt.timestamp_ns)) return false;
    if (std::find(kHealths.begin(), kHealths.end(), receipt.health) == kHealths.end()) return false;
    return !has_forbidden_permission(receipt.permissions) &&
           check_string_list(receipt.permissions).has_value();
}

// Whether the event rule of the receipt's event admits it after `previous`.
bool follows_event_rule(const Receipt* previous, const Receipt& receipt) {
    const Receipt& r = receipt;
    const std::string_view event = r.event;
    if (event == "INSTALL") {
        const bool first = previous == nullptr && r.instance == 1;
        // A new installation needs the old one removed and takes the next number: installed as 1
        // and removed, a module comes back as 2. An INSTALL over an installation that still stands
        // fails both conditions.
        const bool again = previous != nullptr && previous->removed && r.instance == previous->instance + 1;
        return (first || again) && r.state == "VERIFIED" && r.health == "VERIFIED" && r.permissions.empty() &&
               !r.removed;
    }
    // Every other event continues the installation the previous receipt belongs to.
    if (previous == nullptr || previous->module_version != r.module_version ||
        previous->module_sha256 != r.module_sha256 || previous->instance != r.instance)
        return false;
    const Receipt& p = *previous;
    // This rule and the next need no test of p.removed: REMOVE is the one event that sets the
    // flag, and it leaves the state DISCONNECTED, which neither accepts as its starting point.
    if (event == "AWAIT_PERMISSIONS")
        return p.state == "VERIFIED" && r.state == "PERMISSIONS" && r.health == "AWAITING_PERMISSIONS" &&
               r.permissions.empty() && !r.removed;
    // The one event that may change the permission list. The list itself is judged in
    // has_valid_values, and the events below must then carry it on unchanged, in the same order.
    if (event == "BIND")
        return p.state == "PERMISSIONS" && r.state == "BOUND" && r.health == "BOUND" && !r.removed;
    // The rest never touch a removed installation and never change its permissions.
    if (p.removed || r.permissions != p.permissions) return false;
    if (event == "TRANSITION") return allowed_state_transition(p.state, r.state) && !r.removed;
    // RECOVER brings any started state back to READY, so a module that was ACTIVE has to pass
    // through a TRANSITION again. RECOVER_LOCAL instead keeps a QUIET module QUIET.
    if (event == "RECOVER")
        return is_started_state(p.state) && r.state == "READY" && r.health == "RUNNING" && !r.removed;
    if (event == "RECOVER_LOCAL")
        return p.state == "QUIET" && r.state == "QUIET" && r.health == "RUNNING" && !r.removed;
    // The state stays as it was and only the health changes, so a module held while ACTIVE can
    // still meet RECOVER's condition of a started state.
    if (event == "HEALTH_HOLD") return r.state == p.state && r.health == "HOLD" && !r.removed;
    if (event == "REMOVE") return r.state == "DISCONNECTED" && r.health == "STOPPED" && r.removed;
    return false;
}

// A registry record as stored: strict JSON whose bytes are exactly its canonical text,
// so two writers can never disagree about what a digest covers.
RegistryResult<Json> parse_stored_record(std::string_view bytes) {
    auto value = parse_json_value(bytes);
    if (!value) return registry_failure(kJournalInvalid);
    // Comparing the bytes with the rewritten text means that, of several spellings of one value,
    // at most one is accepted.
    auto canonical = canonical_json_text(*value);
    if (!canonical || *canonical != bytes) return registry_failure(kJournalInvalid);
    return std::move(*value);
}

// The head or the identity, whole and canonical.
RegistryResult<Json> read_stored_record(std::string_view root, std::string_view name) {
    const std::string bytes = TRY(read_registry_file(join_path(root, name), kMaxRegistryRecordBytes));
    return parse_stored_record(bytes);
}

// Checks only that the fields are there and have the right kind. Digests, sequence and event rules
// are judged afterwards by read_receipt_lines and check_receipt_step.
RegistryResult<Receipt> read_receipt(const Json& value) {
    RecordReader reader(value, kJournalInvalid);
    Receipt r;
    r.schema = TRY(reader.text("schema"));
    r.sequence = TRY(reader.counter("sequence"));
    r.previous_sha256 = TRY(reader.text("previous_sha256"));
    r.receipt_sha256 = TRY(reader.text("receipt_sha256"));
    r.timestamp_ns = TRY(reader.text("timestamp_ns"));
    r.module_id = TRY(reader.text("module_id"));
    r.module_version = TRY(reader.text("module_version"));
    r.module_sha256 = TRY(reader.text("module_sha256"));
    r.instance = TRY(reader.counter("instance"));
    r.event = TRY(reader.text("event"));
    r.state = TRY(reader.text("state"));
    r.permissions = TRY(reader.text_list("permissions"));
    r.health = TRY(reader.text("health"));
    r.removed = TRY(reader.flag("removed"));
    TRY(reader.finish());
    return r;
}

RegistryResult<Identity> read_identity(std::string_view root) {
    const Json value = TRY(read_stored_record(root, kIdentityFileName));
    RecordReader reader(value, kJournalInvalid);
    Identity identity;
    identity.schema = TRY(reader.text("schema"));
    identity.catalogue_sha256 = TRY(reader.text("catalogue_sha256"));
    TRY(reader.finish());
    if (identity.schema != kIdentitySchema || !is_digest_text(identity.catalogue_sha256))
        return registry_failure(kJournalInvalid);
    return identity;
}

RegistryResult<Head> read_head(std::string_view root) {
    const Json value = TRY(read_stored_record(root, kHeadFileName));
    RecordReader reader(value, kJournalInvalid);
    Head head;
    head.schema = TRY(reader.text("schema"));
    head.catalogue_sha256 = TRY(reader.text("catalogue_sha256"));
    head.sequence = TRY(reader.counter("sequence"));
    head.receipt_sha256 = TRY(reader.text("receipt_sha256"));
    TRY(reader.finish());
    // The catalogue digest is not checked here because both callers deal with it: check_head
    // compares it with the identity's, which is already validated, and require_empty_head tests
    // its form.
    if (head.schema != kHeadSchema || !is_digest_text(head.receipt_sha256))
        return registry_failure(kJournalInvalid);
    return head;
}

// Whether anything at all (a file, a directory, a link) stands under the name.
RegistryResult<bool> entry_exists(const DirCustody& directory, std::string_view name) {
    auto info = read_name_information(directory.fd(), name);
    if (info) return true;
    // Only ENOENT means absent. Any other error fails, so an identity that cannot be looked up is
    // never mistaken for a fresh root.
    if (info.error() == ENOENT) return false;
    return registry_failure(kJournalInvalid);
}

// The journal's bytes, read through the open descriptor from its start.
RegistryResult<std::string> read_journal_bytes(int fd) {
    auto info = read_file_information(fd);
    // The size is limited before the buffer is allocated. Reading then stops at that size, and a
    // file that turns out shorter gives 0 bytes from pread and fails.
    if (!info || info->size > kMaxJournalBytes) return registry_failure(kJournalInvalid);
    std::string content(static_cast<std::size_t>(info->size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t got =
            ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return registry_failure(kJournalInvalid);
        done += static_cast<std::size_t>(got);
    }
    return content;
}

// Verifies the complete lines of the journal in order and collects their receipts.
RegistryResult<void> read_receipt_lines(std::string_view lines, ReceiptJournal& journal) {
    // Expects text that is empty or ends in a line feed. For "a\nb\n" the last feed is removed,
    // the first round takes "a" up to index 1, and the second finds no feed, so min gives the size
    // 3 and "b" is the last line. A blank line is refused, so a journal holding just "\n" fails.
    if (lines.empty()) return {};
    lines.remove_suffix(1); // the final line feed; every line before it ends at a line feed
    std::string expected_previous = kZeroDigest;
    for (std::size_t start = 0;;) {
        const std::size_t end = std::min(lines.find('\n', start), lines.size());
        const std::string_view line = lines.substr(start, end - start);
        if (line.empty()) return registry_failure(kJournalInvalid);
        const Json value = TRY(parse_stored_record(line));
        const Receipt receipt = TRY(read_receipt(value));
        // Sequences run 1, 2, 3 without gaps over all modules together, and each receipt repeats
        // the digest of the one before it. That link is itself part of the digest, so altering an
        // early receipt breaks the chain at that point or at the next.
        if (receipt.schema != kReceiptSchema || receipt.sequence != journal.receipts.size() + 1 ||
            receipt.previous_sha256 != expected_previous || !is_digest_text(receipt.receipt_sha256))
            return registry_failure(kJournalInvalid);
        auto digest = receipt_digest(receipt);
        if (!digest || *digest != receipt.receipt_sha256) return registry_failure(kJournalInvalid);
        // The chain spans the whole journal, but the event rules apply per module, hence the
        // lookup of this module's latest receipt. The map is updated only after the check, which
        // still needs the previous one.
        auto latest = journal.latest.find(receipt.module_id);
        TRY(check_receipt_step(latest == journal.latest.end() ? nullptr : &latest->second, receipt));
        expected_previous = receipt.receipt_sha256;
        journal.latest.insert_or_assign(receipt.module_id, receipt);
        journal.receipts.push_back(receipt);
        if (end == lines.size()) return {};
        start = end + 1;
    }
}

// The head must name a receipt that is on disk, by its digest; it may lag behind.
RegistryResult<void> check_head(const Head& head, const Identity& identity, const ReceiptJournal& journal) {
    // The bound on the sequence must come before the lookup below. With 5 receipts, a head at 4
    // names receipts[3] and is accepted as lagging, while a head at 6 is refused here. Sequence 0
    // stands for an empty journal and names no receipt.
    if (head.catalogue_sha256 != identity.catalogue_sha256 || head.sequence > journal.receipts.size())
        return registry_failure(kJournalInvalid);
    const std::string& named =
        head.sequence == 0 ? kZeroDigest
                           : journal.receipts[static_cast<std::size_t>(head.sequence - 1)].receipt_sha256;
    if (head.receipt_sha256 != named) return registry_failure(kJournalInvalid);
    return {};
}

// Retries after partial writes. A failure midway leaves the start of a line in the file, which the
// next load treats as a torn tail.
RegistryResult<void> write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return registry_failure(kJournalWriteFailed);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

RegistryResult<void> flush_file(int fd) {
    if (::fsync(fd) != 0) return registry_failure(kJournalWriteFailed);
    return {};
}

// Cuts a torn final line off the journal. Only reached when the head names no receipt
// beyond the complete lines: the head is written after its line is on disk, so the
// append that tore never returned and nobody relies on those bytes.
RegistryResult<void> cut_torn_tail(int fd, std::size_t complete_bytes) {
    // The cut is flushed as well, so that it is on disk before loading goes on to rewrite the head
    // or return.
    if (::ftruncate(fd, static_cast<off_t>(complete_bytes)) != 0)
        return registry_failure(kJournalWriteFailed);
    return flush_file(fd);
}

// A head standing without an identity beside an empty journal is what a creation
// interrupted between the two leaves behind; any other head there is damage.
RegistryResult<void> require_empty_head(std::string_view root) {
    // Its catalogue digest only needs the right form and is not compared with the caller's,
    // because create_journal_records writes the head anew right afterwards.
    const Head head = TRY(read_head(root));
    if (head.sequence != 0 || head.receipt_sha256 != kZeroDigest || !is_digest_text(head.catalogue_sha256))
        return registry_failure(kJournalInvalid);
    return {};
}

// A fresh root: the journal is flushed first, then the head, and the identity last, so
// that an identity never stands without the other two.
RegistryResult<void> create_journal_records(std::string_view root, const JournalFile& journal,
                                            std::string_view catalogue_sha256) {
    TRY(flush_file(journal.file.get()));
    TRY(write_receipt_head(root, catalogue_sha256, 0, kZeroDigest));
    const Json identity = {{"schema", kIdentitySchema}, {"catalogue_sha256", catalogue_sha256}};
    return write_registry_file(root, kIdentityFileName, identity);
}

} // namespace

// Serves both the digest and the stored line, and must stay in step with read_receipt. Loading
// computes the digest again from the parsed Receipt, so a field lost in that round trip would make
// intact journals fail.
Json receipt_to_value(const Receipt& receipt) {
    return Json{
        {"schema", receipt.schema},
        {"sequence", receipt.sequence},
        {"previous_sha256", receipt.previous_sha256},
        {"receipt_sha256", receipt.receipt_sha256},
        {"timestamp_ns", receipt.timestamp_ns},
        {"module_id", receipt.module_id},
        {"module_version", receipt.module_version},
        {"module_sha256", receipt.module_sha256},
        {"instance", receipt.instance},
        {"event", receipt.event},
        {"state", receipt.state},
        {"permissions", receipt.permissions},
        {"health", receipt.health},
        {"removed", receipt.removed},
    };
}

RegistryResult<std::string> receipt_digest(const Receipt& receipt) {
    Json value = receipt_to_value(receipt);
    // A digest cannot cover itself, so its own field is left out; previous_sha256 stays in, which
    // is what links the receipts.
    value.erase("receipt_sha256");
    const std::string text = TRY(canonical_json_text(value));
    return sha256_hex(text);
}

bool allowed_state_transition(std::string_view from, std::string_view to) {
    return std::any_of(kAllowedTransitions.begin(), kAllowedTransitions.end(),
                       [&](const StatePair& pair) { return pair.from == from && pair.to == to; });
}

bool is_started_state(std::string_view state) {
    return state == "READY" || state == "ACTIVE" || state == "QUIET";
}

// Takes the module's latest receipt, or null if it has none. The identifiers are compared here
// because follows_event_rule does not look at them.
RegistryResult<void> check_receipt_step(const Receipt* previous, const Receipt& receipt) {
    if (!has_valid_values(receipt)) return registry_failure(kJournalInvalid);
    if (previous != nullptr && previous->module_id != receipt.module_id)
        return registry_failure(kJournalInvalid);
    if (!follows_event_rule(previous, receipt)) return registry_failure(kJournalInvalid);
    return {};
}

RegistryResult<std::string> nanosecond_timestamp_text(const timespec& now) {
    // The negative tests come before the casts to unsigned, which would turn a negative value into
    // a huge one.
    if (now.tv_sec < 0 || now.tv_nsec < 0 || static_cast<std::uint64_t>(now.tv_nsec) >= kNanosPerSecond)
        return registry_failure(kClockInvalid);
    // Seconds times 10^9 outgrow 64 bits for the far future a time_t can still hold.
    unsigned __int128 nanos =
        static_cast<unsigned __int128>(static_cast<std::uint64_t>(now.tv_sec)) * kNanosPerSecond +
        static_cast<std::uint64_t>(now.tv_nsec);
    std::string digits;
    // Digits come out lowest first and are reversed below: 2 s and 5 ns make 2000000005, built as
    // "5000000002". The loop body runs at least once, so time zero gives "0" and not an empty
    // text, which is_decimal_text would refuse.
    do {
        digits.push_back(static_cast<char>('0' + static_cast<int>(nanos % 10)));
        nanos /= 10;
    } while (nanos != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
}

RegistryResult<JournalFile> open_journal_file(std::string_view path, bool append) {
    DirCustody directory = TRY(open_parent_directory(path, true, CustodyMode::Private, kJournalInvalid));
    auto name = path_file_name(path);
    if (!name) return registry_failure(kJournalInvalid);
    auto exists = custody_file_exists(directory, *name);
    if (!exists) return registry_failure(kJournalInvalid);
    // A missing journal is created empty, so a fresh root and an existing one continue alike from
    // here.
    if (!*exists && !create_custody_file(directory, *name, {})) return registry_failure(kJournalInvalid);

    // With O_APPEND each write lands at the end of the file. Loading does without it, since it
    // reads at explicit offsets and at most truncates.
    auto file = open_path_no_follow(directory.fd(), *name, O_RDWR | (append ? O_APPEND : 0));
    if (!file) return registry_failure(kJournalInvalid);
    // The file's kind and access are checked on the open descriptor, not on the name, so they hold
    // for the very file that is read or written.
    auto held = read_file_information(file->get());
    if (!held || !held->is_plain_file() || !check_owner_acl(file->get(), CustodyMode::Private))
        return registry_failure(kJournalInvalid);
    // Nothing pins the name to the file, so the name must still lead to what is open.
    auto again = custody_file_exists(directory, *name);
    auto named = read_name_information(directory.fd(), *name);
    if (!again || !*again || !named || !named->same_file(*held)) return registry_failure(kJournalInvalid);
    return JournalFile{std::move(directory), std::move(*file)};
}

RegistryResult<std::string> read_registry_file(std::string_view path, std::uint64_t limit) {
    const DirCustody directory =
        TRY(open_parent_directory(path, false, CustodyMode::Private, kJournalInvalid));
    auto name = path_file_name(path);
    if (!name) return registry_failure(kJournalInvalid);
    auto bytes = read_custody_file(directory, *name, limit);
    // An absent value counts as failure just like an error: callers ask only for records that have
    // to exist at that point.
    if (!bytes || !bytes->has_value()) return registry_failure(kJournalInvalid);
    return std::string((*bytes)->begin(), (*bytes)->end());
}

RegistryResult<void> write_registry_file(std::string_view root, std::string_view name, const Json& value) {
    auto directory = open_custody_dir(root, false, CustodyMode::Private);
    if (!directory) return registry_failure(kJournalWriteFailed);
    // Written as canonical text because parse_stored_record accepts nothing else when the record
    // is read back.
    const std::string text = TRY(canonical_json_text(value));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    if (!replace_custody_file(*directory, name, bytes) || !verify_custody_dir(*directory))
        return registry_failure(kJournalWriteFailed);
    return {};
}

RegistryResult<void> write_receipt_head(std::string_view root, std::string_view catalogue_sha256,
                                        std::uint64_t sequence, std::string_view receipt_sha256) {
    const Json head = {{"schema", kHeadSchema},
                       {"catalogue_sha256", catalogue_sha256},
                       {"sequence", sequence},
                       {"receipt_sha256", receipt_sha256}};
    return write_registry_file(root, kHeadFileName, head);
}

// The catalogue digest passed in is used only to create the records of a fresh root; an existing
// root keeps the one in its identity, and that is what the returned journal carries.
RegistryResult<ReceiptJournal> load_receipt_journal(std::string_view root,
                                                    std::string_view catalogue_sha256) {
    const JournalFile file = TRY(open_journal_file(join_path(root, kJournalFileName), false));
    const std::string content = TRY(read_journal_bytes(file.file.get()));
    // Everything up to the last line feed is complete lines; anything after it is a
    // torn line, judged below against the head.
    const std::size_t last_feed = content.rfind('\n');
    // With 130 bytes and the last feed at index 99, 100 bytes are complete and 30 are torn. A line
    // lacking nothing but its feed is torn as well.
    const std::size_t complete_bytes = last_feed == std::string::npos ? 0 : last_feed + 1;
    const bool torn = complete_bytes != content.size();

    ReceiptJournal journal;
    TRY(read_receipt_lines(std::string_view(content).substr(0, complete_bytes), journal));

    if (!TRY(entry_exists(file.directory, kIdentityFileName))) {
        // A fresh root; receipts without an identity are damage, not a start.
        if (torn || !journal.receipts.empty()) return registry_failure(kJournalInvalid);
        if (TRY(entry_exists(file.directory, kHeadFileName))) TRY(require_empty_head(root));
        TRY(create_journal_records(root, file, catalogue_sha256));
        journal.catalogue_sha256 = std::string(catalogue_sha256);
        return journal;
    }

    const Identity identity = TRY(read_identity(root));
    const Head head = TRY(read_head(root));
    // A head naming the torn line itself fails here: that receipt was acknowledged.
    TRY(check_head(head, identity, journal));
    journal.catalogue_sha256 = identity.catalogue_sha256;
    if (torn) TRY(cut_torn_tail(file.file.get(), complete_bytes));
    // Complete lines beyond the head come from an append that stopped between flushing its line
    // and writing the head. They have passed every check, so they are kept and the head moves up
    // to them: with 5 receipts and a head at 4, it is rewritten to 5.
    if (head.sequence < journal.receipts.size())
        TRY(write_receipt_head(root, identity.catalogue_sha256, journal.receipts.size(),
                               journal.receipts.back().receipt_sha256));
    return journal;
}

// The caller supplies the module, event, state, permissions and health; schema, sequence, link,
// time and digest are overwritten here. After a failure past the first write the disk may hold a
// line that `journal` lacks, so the journal must be loaded again before another append, which
// would otherwise reuse the sequence number.
RegistryResult<Receipt> append_lifecycle_receipt(std::string_view root, ReceiptJournal& journal,
                                                 Receipt receipt) {
    receipt.schema = std::string(kReceiptSchema);
    receipt.sequence = journal.receipts.size() + 1;
    receipt.previous_sha256 = journal.receipts.empty() ? kZeroDigest : journal.receipts.back().receipt_sha256;
    // The wall clock may be set back between two receipts. Nothing compares timestamps; the order
    // rests on the sequence and the digest chain.
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return registry_failure(kClockInvalid);
    receipt.timestamp_ns = TRY(nanosecond_timestamp_text(now));
    // Computed last, since it covers every field set above.
    receipt.receipt_sha256 = TRY(receipt_digest(receipt));
    auto latest = journal.latest.find(receipt.module_id);
    // Checked before the file is opened, so a refused receipt leaves the disk untouched.
    TRY(check_receipt_step(latest == journal.latest.end() ? nullptr : &latest->second, receipt));
    std::string line = TRY(canonical_json_text(receipt_to_value(receipt)));
    line.push_back('\n');

    // The line is on disk before the head names it, and the head before memory has it:
    // the head never names a receipt that is not on disk.
    const JournalFile file = TRY(open_journal_file(join_path(root, kJournalFileName), true));
    TRY(write_whole(file.file.get(), line));
    TRY(flush_file(file.file.get()));
    TRY(verify_registry_root(root, kJournalWriteFailed));
    TRY(write_receipt_head(root, journal.catalogue_sha256, receipt.sequence, receipt.receipt_sha256));

    journal.latest.insert_or_assign(receipt.module_id, receipt);
    journal.receipts.push_back(receipt);
    return receipt;
}

// Tells apart a module the catalogue does not list and one that is listed but not installed. The
// latest receipt must match the catalogue row in both version and digest, so an installation of
// 1.0 under a row that now says 1.1 counts as not installed.
RegistryResult<Receipt> find_installed_module(const std::map<std::string, CatalogueRow>& catalogue,
                                              const ReceiptJournal& journal, std::string_view module_id) {
    const auto row = catalogue.find(std::string(module_id));
    if (row == catalogue.end()) return registry_failure(kModuleUnknown);
    const auto latest = journal.latest.find(std::string(module_id));
    if (latest == journal.latest.end() || latest->second.removed ||
        latest->second.module_version != row->second.module_version ||
        latest->second.module_sha256 != row->second.module_sha256)
        return registry_failure(kModuleNotInstalled);
    return latest->second;
}

} // namespace selka::skyweave
