// The mail API's calls against the HTTPS stand-in provider with tokens it issued: what
// each request carries (read back from the stand-in's log), what each answer must look
// like, the keep rules of the folders, the source check between requests, and the send.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/gmail_address.hpp"
#include "mail/gmail_rest.hpp"
#include "mail/google_client.hpp"
#include "platform/json_full.hpp"
#include "platform/url.hpp"
#include "provider_peer.hpp"

namespace selka {
namespace {

using test::ProviderPeer;

constexpr std::string_view kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr std::string_view kAddress = "owner@example.com";
// Nothing in these tests listens here. connect() reads the code from the control answer, so the
// address only has to be the same in both steps.
constexpr std::string_view kRedirect = "http://127.0.0.1:8123/";
// The log lookup takes this as a whole path, not as a prefix: the first test finds two entries
// under it although dozens of requests went to paths below it.
constexpr std::string_view kListPath = "/gmail/v1/users/me/messages";

std::string raw_message(int n) {
    return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
           "@example.com>\r\nTo: owner@example.com\r\nSubject: Message " + std::to_string(n) +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nContent-Type: text/plain\r\n\r\nBody " +
           std::to_string(n) + "\r\n";
}

// The attachment is eight base64 characters without padding, two groups of four, and so decodes to
// 2 × 3 = 6 bytes. The first test expects that size; change one and the other must follow.
const std::string kWithAttachment = "From: a@example.com\r\nTo: owner@example.com\r\nSubject: Files\r\n"
                                    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                                    "--b\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n"
                                    "--b\r\nContent-Type: application/octet-stream\r\n"
                                    "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
                                    "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQF\r\n--b--\r\n";

// The metadata form and the full form of a message share this path and differ only in the format
// parameter of the query. Attachment paths are built by appending to it. The id goes in as it
// stands, without encoding, so a test can also look up an id the client must refuse, such as
// "a/b".
std::string metadata_path(std::string_view id) {
    return std::string(kListPath) + "/" + std::string(id);
}

class GmailRestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = std::make_unique<ProviderPeer>(); }
    static void TearDownTestSuite() { peer_.reset(); }

    // Several tests count log entries or sent messages exactly, which only works when nothing is
    // left over from the test before.
    void SetUp() override { peer_->reset(); }

    // Seeds the mailbox (messages in list order) and connects, giving an access token.
    std::string connect(const Json& messages) {
        // The account is created first, because the code requested next is for this address.
        peer_->control("POST", "accounts",
                       Json{{"address", std::string(kAddress)}, {"mailbox", Json{{"messages", messages}}}});
        // The control call returns the code directly, which takes the place of the sign-in page
        // and the redirect. Client id, redirect and verifier are tied to the code here and used
        // again in the exchange below.
        const std::string code = peer_
                                     ->control("POST", "code",
                                               Json{{"client_id", std::string(test::kStandinClientId)},
                                                    {"redirect_uri", std::string(kRedirect)},
                                                    {"code_verifier", std::string(kVerifier)},
                                                    {"address", std::string(kAddress)}})["code"]
                                     .get<std::string>();
        GoogleClient client(peer_->transport());
        auto tokens = client.exchange_code(ProviderPeer::registration(), code, kVerifier, kRedirect);
        EXPECT_TRUE(tokens) << tokens.error();
        return tokens->access_token;
    }

    // Gives the ids m0, m1 and so on, all with the same labels. No internalDate is set, and the
    // first test relies on such messages being listed in the order given. A count of 0 gives an
    // empty array.
    static Json seeded(int count, const std::vector<std::string>& labels) {
        Json messages = Json::array();
        for (int n = 0; n < count; ++n)
            messages.push_back(
                Json{{"raw", raw_message(n)}, {"labelIds", labels}, {"id", "m" + std::to_string(n)}});
        return messages;
    }

    // Plants a ready answer with status 200 for the next count requests to this path. An empty
    // query sets no condition: list requests carry at least maxResults=20 and still get the
    // planted answer. With the default count of 1 the answer is used up by one request, which is
    // why loops plant it anew on each pass.
    void force(const std::string& path, const Json& body, const Json& query = Json::object(), int count = 1) {
        peer_->fault(Json{{"kind", "match"},
                          {"path", path},
                          {"query", query},
                          {"status", 200},
                          {"body", body.dump()},
                          {"count", count}});
    }
    void force_list(const Json& body) { force(std::string(kListPath), body); }
    // The format condition keeps the planted answer for the list's own metadata request, so that a
    // full read of the same id does not use it up.
    void force_metadata(std::string_view id, const Json& body) {
        force(metadata_path(id), body, Json{{"format", "metadata"}});
    }

    // Builds a new client on each call, with the default limits. Tests that need other limits
    // build their own from the same transport.
    GmailRestClient client() const { return GmailRestClient(peer_->transport()); }

    static std::unique_ptr<ProviderPeer> peer_;
};

// A static member declared in the class needs this one definition outside it. It stays null until
// SetUpTestSuite() fills it.
std::unique_ptr<ProviderPeer> GmailRestTest::peer_;

// Labels and headers are taken as any JSON value, not as lists of strings, so that a test can pass
// a malformed one, for instance the bare string "INBOX" where an array belongs.
Json metadata(std::string_view id, const Json& labels, const Json& headers) {
    return Json{{"id", std::string(id)},
                {"labelIds", labels},
                {"payload", Json{{"headers", headers}}},
                {"snippet", "snip"}};
}

TEST_F(GmailRestTest, ReadsPagesLabelsMessageAndAttachmentThenSends) {
    // 25 seeded messages and the one with the attachment make 26, which must split into a full
    // page of 20 and a last page of 6.
    Json messages = seeded(25, {"INBOX"});
    messages.push_back(Json{{"raw", kWithAttachment}, {"labelIds", {"INBOX"}}, {"id", "files"}});
    const std::string token = connect(messages);
    const auto rest = client();

    // The empty string is the search text, nullopt asks for the first page, and the empty braces
    // pass no source check.
    auto first = rest.list_folder_page(token, "", "INBOX", std::nullopt, {});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->previews.size(), 20u);
    EXPECT_EQ(first->previews[0].id, "m0");
    EXPECT_EQ(first->previews[0].subject, "Message 0");
    EXPECT_EQ(first->previews[0].from, "Sender 0 <s0@example.com>");
    EXPECT_EQ(first->previews[0].date, "Mon, 14 Dec 2026 10:00:00 +0000");
    ASSERT_TRUE(first->next_page_token);
    // The token goes back exactly as the first page gave it. The second page ends the list, so it
    // must come without a token of its own.
    auto second = rest.list_folder_page(token, "", "INBOX", first->next_page_token, {});
    ASSERT_TRUE(second) << second.error();
    ASSERT_EQ(second->previews.size(), 6u);
    EXPECT_EQ(second->previews.back().id, "files");
    EXPECT_FALSE(second->next_page_token);

    auto labels = rest.list_labels(token, {});
    ASSERT_TRUE(labels) << labels.error();
    EXPECT_TRUE((*labels)["labels"].is_array());

    auto full = rest.get_full_message(token, "files");
    ASSERT_TRUE(full) << full.error();
    std::string attachment_id;
    for (const Json& part : (*full)["payload"]["parts"])
        if (part["body"].contains("attachmentId")) attachment_id = part["body"]["attachmentId"];
    ASSERT_FALSE(attachment_id.empty());
    auto attachment = rest.get_attachment(token, "files", attachment_id, {});
    ASSERT_TRUE(attachment) << attachment.error();
    EXPECT_EQ((*attachment)["size"], 6);

    const std::string raw = raw_message(99);
    auto sent = rest.send_message(token, raw, std::nullopt);
    ASSERT_TRUE(sent) << sent.error();
    const Json held = peer_->control("GET", "sent")["sent"];
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["raw"], raw);

    // A page's requests share one connection; the next page opens its own.
    const auto lists = peer_->requests(kListPath);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_NE(lists[0]["connection"], lists[1]["connection"]);
    // m0 and m19 are the first and the last message of page one, so the pair shows that the
    // connection lasted for the whole page.
    EXPECT_EQ(peer_->requests(metadata_path("m0"))[0]["connection"], lists[0]["connection"]);
    EXPECT_EQ(peer_->requests(metadata_path("m19"))[0]["connection"], lists[0]["connection"]);
    // The message "files" was requested again later by get_full_message() on the same path. Entry
    // 0 is the earlier request, the one that belongs to the second page.
    EXPECT_EQ(peer_->requests(metadata_path("files"))[0]["connection"], lists[1]["connection"]);

    // Every request carried the token, and nothing else came with the list requests.
    for (const Json& entry : peer_->requests(kListPath))
        EXPECT_EQ(entry["headers"]["authorization"], "Bearer " + token);
}

// A header folded with a TAB keeps the TAB once the provider unfolds it: the list reads
// it as a space between words, while other control characters are still removed.
TEST_F(GmailRestTest, ListReadsFoldedHeadersAsSeparateWords) {
    // The fold is what begins the continuation line after the CRLF. The other strings are the
    // values the preview must show once the line is joined again.
    struct Row {
        const char* id;
        std::string fold;
        std::string subject;
        std::string from;
        std::string date;
    };
    // Each whitespace character of the fold is kept and a TAB becomes one space, with no merging:
    // the fold " \t" therefore gives two spaces, as in "Folded  with care".
    const std::vector<Row> rows{
        {"tab", "\t", "Folded with care", "Ann Example <ann@example.com>", "Fri, 17 Apr 2026 09:30:00 +0200"},
        {"space", " ", "Folded with care", "Ann Example <ann@example.com>",
         "Fri, 17 Apr 2026 09:30:00 +0200"},
        {"mixed", " \t", "Folded  with care", "Ann  Example <ann@example.com>",
         "Fri, 17 Apr 2026  09:30:00 +0200"},
    };
    Json messages = Json::array();
    for (const Row& row : rows)
        messages.push_back(
            Json{{"id", row.id},
                 {"labelIds", {"INBOX"}},
                 {"raw", "From: Ann\r\n" + row.fold + "Example <ann@example.com>\r\nSubject: Folded\r\n" +
                             row.fold + "with care\r\nDate: Fri, 17 Apr 2026\r\n" + row.fold +
                             "09:30:00 +0200\r\n\r\nBody\r\n"}});
    // The control character is removed with nothing put in its place, so the two words run
    // together as "Bellrings". Only the TAB is turned into a space. This message is seeded last,
    // which is why it is checked through back().
    messages.push_back(Json{{"id", "bell"},
                            {"labelIds", {"INBOX"}},
                            {"raw", "From: a@example.com\r\nSubject: Bell\x01rings\r\n\r\nBody\r\n"}});
    const std::string token = connect(messages);
    auto page = client().list_folder_page(token, "", "INBOX", std::nullopt, {});
    ASSERT_TRUE(page) << page.error();
    // The extra one is the "bell" message, which has no entry in rows.
    ASSERT_EQ(page->previews.size(), rows.size() + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(page->previews[i].id, rows[i].id);
        EXPECT_EQ(page->previews[i].subject, rows[i].subject);
        EXPECT_EQ(page->previews[i].from, rows[i].from);
        EXPECT_EQ(page->previews[i].date, rows[i].date);
    }
    EXPECT_EQ(page->previews.back().subject, "Bellrings");
}

// The provider lists the newest message first, whatever order the messages came in;
// the pages keep that order one after another.
TEST_F(GmailRestTest, PagesKeepTheProvidersNewestFirstOrder) {
    Json messages = Json::array();
    constexpr int kCount = 25;
    // Message n is dated n × 60,000 ms after this, so each is a minute newer than the one before.
    // The exception is m7, which takes 6 × 60,000 ms and so has the same date as m6.
    constexpr std::int64_t kFirstDateMs = 1'760'000'000'000;
    // Seeded oldest first, with one message of the same date as another: the order given
    // stands between those two.
    for (int n = 0; n < kCount; ++n)
        messages.push_back(Json{{"raw", raw_message(n)},
                                {"labelIds", {"INBOX"}},
                                {"id", "m" + std::to_string(n)},
                                {"internalDate", kFirstDateMs + (n == 7 ? 6 : n) * 60'000}});
    const std::string token = connect(messages);
    const auto rest = client();
    std::vector<std::string> listed;
    std::optional<std::string> cursor;
    // The first pass has no cursor and reads the newest 20 messages, the second reads the other 5.
    // The second page has no next token, which empties the cursor and ends the loop.
    do {
        auto page = rest.list_folder_page(token, "", "INBOX", cursor, {});
        ASSERT_TRUE(page) << page.error();
        for (const auto& preview : page->previews)
            listed.push_back(preview.id);
        cursor = page->next_page_token;
    } while (cursor);
    // The result runs m24 down to m8, then m6, m7, m5 and on to m0. m7 was seeded after m6 with
    // the same date, so it stands behind m6 and not before it.
    std::vector<std::string> expected;
    for (int n = kCount - 1; n >= 0; --n)
        if (n != 7) expected.push_back("m" + std::to_string(n));
    expected.insert(std::find(expected.begin(), expected.end(), "m6") + 1, "m7");
    EXPECT_EQ(listed, expected);
}

TEST_F(GmailRestTest, ListRequestsCarryTheFolderQueryInOrder) {
    const std::string token = connect(Json::array());
    const auto rest = client();
    // The last field is the whole query string as it went over the wire, so the order of the
    // parameters and their encoding are checked too: a colon is %3A and a space is a plus sign.
    struct Row {
        std::string folder;
        std::string q;
        std::optional<std::string> page_token;
        std::string query;
    };
    // ARCHIVE has no label of its own and is expressed by excluding inbox, spam and trash. The
    // user's text is put in parentheses so that the exclusions apply to all of it: x becomes "(x)
    // -in:inbox -in:spam -in:trash". SPAM and TRASH need includeSpamTrash next to their label, and
    // PROVIDER_DRAFTS is sent as the label DRAFT.
    const std::vector<Row> rows{
        {"SENT", "from:me", "tok", "maxResults=20&labelIds=SENT&q=from%3Ame&pageToken=tok"},
        {"ARCHIVE", "", std::nullopt, "maxResults=20&q=-in%3Ainbox+-in%3Aspam+-in%3Atrash"},
        {"ARCHIVE", "x", std::nullopt, "maxResults=20&q=%28x%29+-in%3Ainbox+-in%3Aspam+-in%3Atrash"},
        {"SPAM", "", std::nullopt, "maxResults=20&labelIds=SPAM&includeSpamTrash=true"},
        {"TRASH", "", std::nullopt, "maxResults=20&labelIds=TRASH&includeSpamTrash=true"},
        {"PROVIDER_DRAFTS", "", std::nullopt, "maxResults=20&labelIds=DRAFT"},
        {"ALL", "", std::nullopt, "maxResults=20"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder + " " + row.q);
        // Clears the log so that each row finds exactly one list request. The account goes with
        // it, hence the new connect().
        peer_->reset();
        const std::string fresh = connect(Json::array());
        if (row.page_token) force_list(Json::object()); // the stand-in's own tokens are its own
        auto page = rest.list_folder_page(fresh, row.q, row.folder, row.page_token, {});
        ASSERT_TRUE(page) << page.error();
        const auto log = peer_->requests(kListPath);
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["query"], row.query);
    }
    peer_->reset();
    const std::string fresh = connect(Json::array());
    bool checked = false;
    // Folder ids are case-sensitive: "Inbox" is not INBOX. An unknown folder is refused before the
    // source check runs and before a request goes out, which the flag and the empty log show.
    auto refused = rest.list_folder_page(fresh, "", "Inbox", std::nullopt, [&] {
        checked = true;
        return std::optional<std::string>();
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kFoldersHeld);
    EXPECT_FALSE(checked);
    EXPECT_TRUE(peer_->requests(kListPath).empty());
    (void)token;
}

TEST_F(GmailRestTest, KeepRulesHoldWhateverTheProviderListed) {
    const std::string token = connect(Json::array());
    const auto rest = client();
    const Json headers = Json::array({Json{{"name", "Subject"}, {"value", "s"}}});
    // The ids must come back in the order in which they were listed, since the whole vectors are
    // compared.
    struct Row {
        std::string folder;
        std::string q;
        std::vector<std::string> kept;
    };
    // One listed message per label set: inbox, spam, trash, plain (no labels), sent.
    const std::vector<std::pair<std::string, Json>> listed{{"i", Json::array({"INBOX"})},
                                                           {"s", Json::array({"SPAM"})},
                                                           {"t", Json::array({"TRASH"})},
                                                           {"p", Json::array()},
                                                           {"n", Json::array({"SENT"})}};
    // INBOX and SPAM keep only messages that carry their label. ALL drops spam and trash, and
    // ARCHIVE drops the inbox as well. The message without labels, "p", therefore stays on both
    // ALL and ARCHIVE.
    const std::vector<Row> rows{
        {"INBOX", "", {"i"}},        {"ALL", "", {"i", "p", "n"}},
        {"ARCHIVE", "", {"p", "n"}}, {"ARCHIVE", "x \"", {"p", "n"}},
        {"SPAM", "", {"s"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder + " " + row.q);
        Json ids = Json::array();
        // The mailbox is empty here, so list and metadata come only from planted answers. The list
        // names all five messages for every folder, which leaves the sorting out to the client.
        for (const auto& [id, labels] : listed) {
            ids.push_back(Json{{"id", id}});
            force_metadata(id, metadata(id, labels, headers));
        }
        force_list(Json{{"messages", ids}});
        auto page = rest.list_folder_page(token, row.q, row.folder, std::nullopt, {});
        ASSERT_TRUE(page) << page.error();
        std::vector<std::string> kept;
        for (const auto& preview : page->previews)
            kept.push_back(preview.id);
        EXPECT_EQ(kept, row.kept);
    }
    // A metadata answer without labelIds keeps nothing on a labelled folder, and is
    // kept on ALL and ARCHIVE.
    for (const std::string folder : {"INBOX", "ALL", "ARCHIVE"}) {
        force_list(Json{{"messages", Json::array({Json{{"id", "bare"}}})}});
        // Built by hand because metadata() always writes a labelIds member, and this case needs it
        // to be absent.
        force_metadata("bare", Json{{"id", "bare"}, {"payload", Json{{"headers", headers}}}});
        auto page = rest.list_folder_page(token, "", folder, std::nullopt, {});
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(page->previews.size(), folder == "INBOX" ? 0u : 1u) << folder;
    }
    // At the stand-in as at the provider, the open quote of `x "` swallows the
    // exclusions: every message below matches, and the keep rule alone holds.
    peer_->reset();
    // The query becomes (x ") -in:inbox -in:spam -in:trash, where the quote opens a phrase that
    // runs to the end. Each body contains that text literally after the x, so the exclusions act
    // as words to be found and no longer filter.
    Json swallowed = Json::array();
    for (const auto& [id, labels] : listed)
        swallowed.push_back(
            Json{{"id", id},
                 {"labelIds", labels},
                 {"raw", "From: a@example.com\r\nSubject: q\r\n\r\nx ) -in:inbox -in:spam -in:trash\r\n"}});
    const std::string quoted = connect(swallowed);
    auto open_quote = rest.list_folder_page(quoted, "x \"", "ARCHIVE", std::nullopt, {});
    ASSERT_TRUE(open_quote) << open_quote.error();
    EXPECT_EQ(peer_->requests(metadata_path("i")).size(), 1u); // the stand-in listed the inbox message
    std::vector<std::string> archived;
    for (const auto& preview : open_quote->previews)
        archived.push_back(preview.id);
    EXPECT_EQ(archived, (std::vector<std::string>{"p", "n"}));

    // A page of 20 where one message lacks INBOX gives 19.
    peer_->reset();
    Json messages = seeded(20, {"INBOX"});
    const std::string fresh = connect(messages);
    force_metadata("m7", metadata("m7", Json::array({"SENT"}), headers));
    auto page = rest.list_folder_page(fresh, "", "INBOX", std::nullopt, {});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->previews.size(), 19u);
}

TEST_F(GmailRestTest, RefusesAnswersOutsideTheirShape) {
    const std::string token = connect(seeded(2, {"INBOX"}));
    const auto rest = client();
    // One more than the 20 that every list request asks for with maxResults.
    Json twenty_one = Json::array();
    for (int n = 0; n < 21; ++n)
        twenty_one.push_back(Json{{"id", "x" + std::to_string(n)}});
    struct Row {
        std::string name;
        Json list;
        std::optional<std::string> page_token;
        std::string_view error;
    };
    // A next token equal to the one just sent would fetch the same page again without end, so it
    // is refused like a malformed one. An id goes into the path of the metadata request, where the
    // slash in "a/b" would name a different resource.
    const std::vector<Row> rows{
        {"21 messages", Json{{"messages", twenty_one}}, std::nullopt, kPreviewHeld},
        {"repeated id", Json{{"messages", Json::array({Json{{"id", "m0"}}, Json{{"id", "m0"}}})}},
         std::nullopt, kPreviewHeld},
        {"bad id", Json{{"messages", Json::array({Json{{"id", "a/b"}}})}}, std::nullopt, kPreviewHeld},
        {"messages not array", Json{{"messages", "m0"}}, std::nullopt, kPreviewHeld},
        {"next equal", Json{{"nextPageToken", "tok"}}, "tok", kCursorHeld},
        {"next empty", Json{{"nextPageToken", ""}}, std::nullopt, kCursorHeld},
        {"next 4097", Json{{"nextPageToken", std::string(4097, 'a')}}, std::nullopt, kCursorHeld},
        {"next control", Json{{"nextPageToken", "a\nb"}}, std::nullopt, kCursorHeld},
        {"next number", Json{{"nextPageToken", 5}}, std::nullopt, kCursorHeld},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        force_list(row.list);
        auto page = rest.list_folder_page(token, "", "INBOX", row.page_token, {});
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), row.error);
    }
    // No metadata request went out for any refused list.
    for (const std::string id : {"m0", "x0", "a/b"})
        EXPECT_TRUE(peer_->requests(metadata_path(id)).empty()) << id;

    // A next token of exactly 4096 bytes passes.
    force_list(Json{{"nextPageToken", std::string(4096, 'a')}});
    // Together with the 4097 row above, this fixes the limit from both sides.
    auto longest = rest.list_folder_page(token, "", "INBOX", std::nullopt, {});
    ASSERT_TRUE(longest) << longest.error();
    EXPECT_EQ(longest->next_page_token->size(), 4096u);

    const Json headers = Json::array();
    struct MetaRow {
        std::string name;
        Json answer;
        std::string_view error;
    };
    // Each of these faults in a single message ends the whole page with an error, unlike an answer
    // over its size bound, which is only passed over. The label cases give the folders' text and
    // the others the preview's text.
    const std::vector<MetaRow> meta{
        {"129-byte label", metadata("m0", Json::array({std::string(129, 'L')}), headers), kFoldersHeld},
        {"label with control", metadata("m0", Json::array({"IN\x7f"}), headers), kFoldersHeld},
        {"labels not array", metadata("m0", "INBOX", headers), kFoldersHeld},
        {"other id", metadata("m1", Json::array({"INBOX"}), headers), kPreviewHeld},
        {"no payload", Json{{"id", "m0"}, {"labelIds", {"INBOX"}}}, kPreviewHeld},
    };
    for (const MetaRow& row : meta) {
        SCOPED_TRACE(row.name);
        // Both answers serve one request each, so every row plants the pair again.
        force_list(Json{{"messages", Json::array({Json{{"id", "m0"}}})}});
        force_metadata("m0", row.answer);
        auto page = rest.list_folder_page(token, "", "INBOX", std::nullopt, {});
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), row.error);
    }
    // A 128-byte label and an empty one are admitted.
    force_list(Json{{"messages", Json::array({Json{{"id", "m0"}}})}});
    // INBOX has to be among the labels, or the keep rule would drop the message and the count
    // below would be 0. The message has no headers at all, and that is admitted too.
    force_metadata("m0", metadata("m0", Json::array({"INBOX", std::string(128, 'L'), ""}), headers));
    auto admitted = rest.list_folder_page(token, "", "INBOX", std::nullopt, {});
    ASSERT_TRUE(admitted) << admitted.error();
    EXPECT_EQ(admitted->previews.size(), 1u);
}

TEST_F(GmailRestTest, StatusesAndBodyBoundsEndTheCallWithTheReadersText) {
    const std::string token = connect(seeded(1, {"INBOX"}));
    const auto rest = client();
    struct Row {
        int status;
        std::string_view error;
    };
    // A redirect is told apart from the other failures: 302 asks the user to reconnect, while 401
    // and 500 both give the text about checking the connection.
    for (const Row& row : {Row{401, kGoogleAccessCheckConnection}, Row{500, kGoogleAccessCheckConnection},
                           Row{302, kGoogleAccessReconnect}}) {
        SCOPED_TRACE(row.status);
        peer_->fault(Json{{"kind", "match"},
                          {"path", "/gmail/v1/users/me/labels"},
                          {"status", row.status},
                          {"body", "{}"}});
        auto labels = rest.list_labels(token, {});
        ASSERT_FALSE(labels);
        EXPECT_EQ(labels.error(), row.error);
    }
    // The list answer at its bound passes, one byte more is too much.
    for (std::size_t size : {kListAnswerBound, kListAnswerBound + 1}) {
        SCOPED_TRACE(size);
        // The body is first written with an empty pad to measure its frame: {"pad":""} is 10
        // bytes. Filling the pad with size − 10 characters then gives exactly the size wanted. The
        // letter p needs no escaping, so each one adds a single byte.
        Json body{{"pad", ""}};
        body["pad"] = std::string(size - body.dump().size(), 'p');
        ASSERT_EQ(body.dump().size(), size);
        force_list(body);
        // The padded object has no messages member, which counts as an empty page. Only its size
        // can make the call fail.
        auto page = rest.list_folder_page(token, "", "INBOX", std::nullopt, {});
        if (size == kListAnswerBound)
            EXPECT_TRUE(page) << page.error();
        else
            EXPECT_EQ(page.error(), kGoogleDataTooLarge);
    }
    // Every other answer at its bound passes, one byte more is too much.
    struct Bound {
        std::string path;
        Json query;
        std::size_t bound;
        std::function<bool()> call; // true: the call succeeded
    };
    // The full-message row needs the format condition because the metadata request uses the same
    // path. The lambdas capture by reference and run only within this test, while token and rest
    // are alive.
    const std::vector<Bound> bounds{
        {metadata_path("m0"), Json{{"format", "full"}}, kFullMessageAnswerBound,
         [&] { return rest.get_full_message(token, "m0").has_value(); }},
        {"/gmail/v1/users/me/labels", Json::object(), kLabelsAnswerBound,
         [&] { return rest.list_labels(token, {}).has_value(); }},
        {metadata_path("m0") + "/attachments/a", Json::object(), kAttachmentAnswerBound,
         [&] { return rest.get_attachment(token, "m0", "a", {}).has_value(); }},
        {"/gmail/v1/users/me/messages/send", Json::object(), kSendAnswerBound,
         [&] { return rest.send_message(token, "Subject: s\r\n\r\nx\r\n", std::nullopt).has_value(); }},
    };
    for (const Bound& row : bounds) {
        for (std::size_t size : {row.bound, row.bound + 1}) {
            SCOPED_TRACE(row.path + " " + std::to_string(size));
            Json body{{"id", "m0"}, {"pad", ""}};
            body["pad"] = std::string(size - body.dump().size(), 'p');
            force(row.path, body, row.query);
            // The call must succeed at the bound and fail one byte above it, so both outcomes fit
            // in one comparison.
            EXPECT_EQ(row.call(), size == row.bound);
        }
    }
    for (std::size_t size : {kMetadataAnswerBound, kMetadataAnswerBound + 1}) {
        Json body = metadata("m0", Json::array({"INBOX"}), Json::array());
        // The empty pad has to be in place before the next line measures the body, or its key and
        // quotes would not be counted and the result would come out too long.
        body["pad"] = "";
        body["pad"] = std::string(size - body.dump().size(), 'p');
        force_list(Json{{"messages", Json::array({Json{{"id", "m0"}}})}});
        force_metadata("m0", body);
        auto page = rest.list_folder_page(token, "", "INBOX", std::nullopt, {});
        // One message over its bound is passed over and counted; its page still answers.
        ASSERT_TRUE(page) << size << ": " << page.error();
        EXPECT_EQ(page->previews.size(), size == kMetadataAnswerBound ? 1U : 0U) << size;
        EXPECT_EQ(page->passed_over, size == kMetadataAnswerBound ? 0U : 1U) << size;
    }

    // A reply slower than the whole-request bound ends the call.
    GmailRestClient slow(peer_->transport(), GoogleRequestLimits{.connect = std::chrono::milliseconds(5'000),
                                                                 .read_write = std::chrono::seconds(8),
                                                                 .whole = std::chrono::milliseconds(300)});
    peer_->fault(Json{{"path", "/gmail/v1/users/me/labels"}, {"delay_ms", 1'500}});
    auto late = slow.list_labels(token, {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), kGoogleAccessCheckConnection);
}

TEST_F(GmailRestTest, PreviewsAreCleanedThenClippedInScalarValues) {
    const std::string token = connect(Json::array());
    const auto rest = client();
    // 600 characters outside the basic plane, 4 bytes each in UTF-8, 2,400 bytes together. They
    // show whether a limit counts bytes, UTF-16 units or whole characters.
    std::string astral;
    for (int n = 0; n < 600; ++n)
        astral += "\xF0\x9F\x98\x80"; // U+1F600
    // Header names match in any letter case, and the first Subject wins over the second. The Date
    // value is a number and not text, and must read as an empty date without failing the page.
    const Json headers = Json::array({
        Json{{"name", "sUbJeCt"}, {"value", "first\x01 one"}},
        Json{{"name", "Subject"}, {"value", "second"}},
        Json{{"name", "From"}, {"value", astral}},
        Json{{"name", "Date"}, {"value", 7}},
    });
    Json answer = metadata("m0", Json::array({"INBOX"}), headers);
    // U+0085 is a control character that takes two bytes in UTF-8. Both must go, so a check of
    // single bytes below 0x20 would not be enough.
    answer["snippet"] = "a\u0085b";
    force_list(Json{{"messages", Json::array({Json{{"id", "m0"}}})}});
    force_metadata("m0", answer);
    auto page = rest.list_folder_page(token, "", "INBOX", std::nullopt, {});
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->previews.size(), 1u);
    const MessagePreview& preview = page->previews[0];
    EXPECT_EQ(preview.subject, "first one");
    // The sender is cut to 254 characters, here 254 × 4 = 1,016 bytes. No character is split.
    EXPECT_EQ(preview.from.size(), 254u * 4);
    EXPECT_EQ(preview.date, "");
    EXPECT_EQ(preview.snippet, "ab");

    MessagePreview clipped{.id = "m0", .subject = "", .from = "", .date = "", .snippet = ""};
    for (int n = 0; n < 600; ++n)
        clipped.subject += "\xF0\x9F\x98\x80";
    force_list(Json{{"messages", Json::array({Json{{"id", "m0"}}})}});
    force_metadata("m0", metadata("m0", Json::array({"INBOX"}),
                                  Json::array({Json{{"name", "Subject"}, {"value", clipped.subject}}})));
    auto again = rest.list_folder_page(token, "", "INBOX", std::nullopt, {});
    ASSERT_TRUE(again) << again.error();
    // The subject has a limit of its own: 512 characters, here 512 × 4 = 2,048 bytes out of 2,400.
    EXPECT_EQ(again->previews[0].subject.size(), 512u * 4);

    // Only the quote and the backslash are escaped in the expected text. The slash, the byte 0x7f
    // and the é pass through unchanged, empty fields are still written, and the order of the
    // members is fixed.
    const MessagePreview written{
        .id = "m0", .subject = "a\"b\\c/\x7f", .from = "é", .date = "d", .snippet = ""};
    EXPECT_EQ(
        write_message_preview(written).value(),
        "{\"id\":\"m0\",\"subject\":\"a\\\"b\\\\c/\x7f\",\"from\":\"é\",\"date\":\"d\",\"snippet\":\"\"}");
}

TEST_F(GmailRestTest, SourceCheckRunsAroundEveryRequestAndEndsTheCallAlone) {
    const std::string token = connect(seeded(2, {"INBOX"}));
    const auto rest = client();
    // A two-message page runs the check 2 + 2 × 2 times.
    constexpr int kChecks = 6;
    int calls = 0;
    auto counted = rest.list_folder_page(token, "", "INBOX", std::nullopt, [&] {
        ++calls;
        return std::optional<std::string>();
    });
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_EQ(calls, kChecks);
    // Lets the check fail at each of the six positions in turn. The call must return the check's
    // own text and must not run the check again afterwards, so seen stops exactly at the failing
    // position.
    for (int failing = 1; failing <= kChecks; ++failing) {
        SCOPED_TRACE(failing);
        int seen = 0;
        auto page =
            rest.list_folder_page(token, "", "INBOX", std::nullopt, [&]() -> std::optional<std::string> {
                return ++seen == failing ? std::optional<std::string>("SOURCE_GONE") : std::nullopt;
            });
        ASSERT_FALSE(page);
        EXPECT_EQ(page.error(), "SOURCE_GONE");
        EXPECT_EQ(seen, failing);
    }
    // The mailbox has no such attachment, so an answer is planted. Without it the request would
    // fail by itself, and the check after it could not be the cause of the error. The count covers
    // both passes of the loop.
    peer_->fault(Json{{"kind", "match"},
                      {"path", metadata_path("m0") + "/attachments/a"},
                      {"status", 200},
                      {"body", "{}"},
                      {"count", 2}});
    for (int failing = 1; failing <= 2; ++failing) {
        int seen = 0;
        // The check holds seen and failing by reference. Setting seen back to 0 between the two
        // calls makes the second call count its own checks from one.
        const MailSourceCheck check = [&]() -> std::optional<std::string> {
            return ++seen == failing ? std::optional<std::string>("SOURCE_GONE") : std::nullopt;
        };
        EXPECT_EQ(rest.list_labels(token, check).error(), "SOURCE_GONE");
        seen = 0;
        EXPECT_EQ(rest.get_attachment(token, "m0", "a", check).error(), "SOURCE_GONE");
    }
}

TEST_F(GmailRestTest, ArgumentChecksComeBeforeAnyRequest) {
    const std::string token = connect(Json::array());
    const auto rest = client();
    const std::string id_1024(1024, 'a');
    const std::string id_1025(1025, 'a');
    bool checked = false;
    const MailSourceCheck check = [&] {
        checked = true;
        return std::optional<std::string>();
    };
    // Three separate reasons for refusal: an attachment id of 1,025 bytes, a message id of 129
    // bytes, and a dot, which is outside the characters an id may have. None of them gets as far
    // as the source check.
    EXPECT_EQ(rest.get_attachment(token, "m0", id_1025, check).error(), kAttachmentHeld);
    EXPECT_EQ(rest.get_attachment(token, std::string(129, 'm'), "a", check).error(), kAttachmentHeld);
    EXPECT_EQ(rest.get_attachment(token, "m0", "a.b", check).error(), kAttachmentHeld);
    EXPECT_FALSE(checked);
    // 1,024 bytes pass the check and reach the stand-in (which knows no such attachment).
    auto longest = rest.get_attachment(token, "m0", id_1024, check);
    EXPECT_TRUE(checked);
    EXPECT_EQ(peer_->requests(metadata_path("m0") + "/attachments/" + id_1024).size(), 1u);
    EXPECT_EQ(rest.get_full_message(token, "").error(), kMessageHeld);
    EXPECT_EQ(rest.get_full_message(token, std::string(129, 'm')).error(), kMessageHeld);
    EXPECT_EQ(rest.send_message(token, "", std::nullopt).error(), kSendPayloadHeld);
    EXPECT_EQ(rest.send_message(token, "x", std::string("a b")).error(), kSendPayloadHeld);
    // A thread id that is present but empty is refused. Only nullopt means that the message
    // belongs to no thread.
    EXPECT_EQ(rest.send_message(token, "x", std::string()).error(), kSendPayloadHeld);
    EXPECT_EQ(rest.send_message(token, std::string(kSendRawMaxBytes + 1, 'x'), std::nullopt).error(),
              kSendPayloadHeld);
    EXPECT_TRUE(peer_->requests("/gmail/v1/users/me/messages/send").empty());
    (void)longest;
}

TEST_F(GmailRestTest, SendsTheLargestMessageWholeAndNeverSharesAConnection) {
    const std::string token = connect(Json::array());
    // The stall bound is not what this test tries (the next one does): the stand-in
    // takes the whole 45 MB body in (its JSON, the base64 and the message) before it
    // answers, and on a loaded machine that took 21-25 s, longer than the 15 s in which
    // a client that hears nothing gives up.
    const GmailSendLimits limits{.stall = std::chrono::seconds(180)};
    // The empty braces leave the limits of ordinary requests at their defaults; only the bounds
    // for sending are changed.
    const GmailRestClient rest(peer_->transport(), {}, limits);
    std::string raw = "Subject: big\r\n\r\n";
    // Fills the message with x up to the exact maximum. One byte more is refused before sending,
    // as the test above checks.
    raw.resize(kSendRawMaxBytes, 'x');
    auto sent = rest.send_message(token, raw, std::nullopt);
    ASSERT_TRUE(sent) << sent.error();
    {
        // The summary form gives size and hash in place of the text, which is enough to show that
        // the whole message arrived.
        const Json held = peer_->control("GET", "sent?summary=1")["sent"];
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0]["size"], kSendRawMaxBytes);
        EXPECT_EQ(held[0]["sha256"], sha256_hex(raw));
    }
    peer_->reset();
    const std::string fresh = connect(Json::array());
    ASSERT_TRUE(rest.send_message(fresh, "Subject: a\r\n\r\na\r\n", std::nullopt));
    ASSERT_TRUE(rest.send_message(fresh, "Subject: b\r\n\r\nb\r\n", std::string("thread1")));
    const auto log = peer_->requests("/gmail/v1/users/me/messages/send");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0]["connection"], log[1]["connection"]);
    // Without a thread id the body has raw as its only member, so the thread is left out and not
    // sent as null or empty.
    const Json first = Json::parse(log[0]["body"].get<std::string>());
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(first.contains("raw"));
    // rfind() with start position 0 can match only at the beginning, so this tests a prefix: raw
    // comes first in the body even when a thread id goes along.
    EXPECT_EQ(log[1]["body"].get<std::string>().rfind("{\"raw\":", 0), 0u);
    EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
}

TEST_F(GmailRestTest, SendBoundGrowsWithTheBodyAndAStallEndsIt) {
    const std::string token = connect(Json::array());
    // Short bounds: 6 s without progress ends the send; the whole exchange may last
    // 0.5 s plus 8 s per 4 MiB of body. The paced send below takes about 1.2 s: past
    // the base bound, and far enough inside the scaled one (and its pauses far enough
    // inside the stall bound) that a machine loaded with two test runs at once, the
    // stand-in starved for seconds, still finishes it.
    const GmailSendLimits limits{.connect = std::chrono::milliseconds(5'000),
                                 .stall = std::chrono::seconds(6),
                                 .base = std::chrono::milliseconds(500),
                                 .per_chunk = std::chrono::milliseconds(8'000),
                                 .chunk_bytes = 4 * 1024 * 1024};
    const GmailRestClient rest(peer_->transport(), {}, limits);
    // 8 MiB is two chunks of 4 MiB, so even counted on the unencoded message the whole bound is at
    // least 0.5 s + 2 × 8 s = 16.5 s.
    std::string raw = "Subject: slow\r\n\r\n";
    raw.resize(8 * 1024 * 1024, 'x');
    // Read at about 1 MiB per 150 ms: longer than the base bound, within the scaled one.
    peer_->control("POST", "upload-pace", Json{{"chunk_bytes", 1024 * 1024}, {"pause_ms", 150}});
    const auto started = std::chrono::steady_clock::now();
    auto moving = rest.send_message(token, raw, std::nullopt);
    ASSERT_TRUE(moving) << moving.error();
    // Shows that the send really lasted longer than the base bound. Without this, a send that
    // finished quickly would pass and prove nothing about the scaling.
    EXPECT_GT(std::chrono::steady_clock::now() - started, limits.base);
    EXPECT_EQ(peer_->control("GET", "sent?summary=1")["sent"][0]["sha256"], sha256_hex(raw));

    // A peer that stops reading ends the send, though the whole bound is far away.
    raw.resize(kSendRawMaxBytes, 'x');
    // The pause of 20 s is longer than the 6 s stall bound, so the client sees no progress for the
    // whole of that time and gives up during a pause.
    peer_->control("POST", "upload-pace", Json{{"chunk_bytes", 1024 * 1024}, {"pause_ms", 20'000}});
    auto stalled = rest.send_message(token, raw, std::nullopt);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), kGoogleAccessCheckConnection);
}

// With the default limits the bound is 15 s plus 1 s for each started chunk of 256 KiB. One byte
// already counts as a chunk (16 s), 262,144 bytes are still one, and 262,145 bytes make two (17
// s). An empty body gets the base alone.
TEST(GmailSendBound, GrowsWithTheBody) {
    const GmailSendLimits limits;
    EXPECT_EQ(gmail_send_whole_bound(limits, 0), std::chrono::milliseconds(15'000));
    EXPECT_EQ(gmail_send_whole_bound(limits, 1), std::chrono::milliseconds(16'000));
    EXPECT_EQ(gmail_send_whole_bound(limits, 256 * 1024), std::chrono::milliseconds(16'000));
    EXPECT_EQ(gmail_send_whole_bound(limits, 256 * 1024 + 1), std::chrono::milliseconds(17'000));
}

// DRAFT is the case where label and folder id differ: the list test sends the folder
// PROVIDER_DRAFTS back as labelIds=DRAFT, so both directions must agree. Names are matched
// exactly, which leaves out "inbox", and a label without a folder here, such as UNREAD, gives an
// empty result.
TEST(SystemLabels, MapTheSevenSystemLabelsOnly) {
    EXPECT_EQ(system_label_name("DRAFT")->folder_id, "PROVIDER_DRAFTS");
    EXPECT_EQ(system_label_name("DRAFT")->display_name, "Gmail drafts");
    EXPECT_EQ(system_label_name("INBOX")->display_name, "Inbox");
    EXPECT_FALSE(system_label_name("UNREAD"));
    EXPECT_FALSE(system_label_name("inbox"));
}

} // namespace
} // namespace selka
