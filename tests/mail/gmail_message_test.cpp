// Full provider messages read as plain text: the raw fixtures of tests/mail/messages
// (and messages written here) go through the stand-in provider's converter, as the
// provider would give them; shapes the converter cannot give are written as JSON.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mail/gmail_address.hpp"
#include "mail/gmail_message.hpp"
#include "platform/base64.hpp"
#include "platform/child_output.hpp"
#include "platform/child_process.hpp"
#include "platform/json_full.hpp"
#include "selka_tree_paths.hpp"
#include "support/temp_dir.hpp"

namespace selka {
namespace {

// 16 << 20 is 16,777,216 bytes. The bound covers all that one converter run writes, so the
// messages of a whole table share it.
constexpr std::size_t kConverterOutputBound = 16 << 20;
// Both paths hang on the SELKA_STANDINS_DIR macro, so the directory the build names there must
// hold the fixtures and the converter script in these subdirectories.
const std::string kMessagesDir = std::string(SELKA_STANDINS_DIR) + "/mail/messages";
const std::string kConverter = std::string(SELKA_STANDINS_DIR) + "/differential/eml_to_full.py";

// The full-format messages of the files, in order, through the stand-in's converter.
std::vector<Json> convert_files(const std::vector<std::string>& paths) {
    // The child's argument list is the interpreter's own name, its option, the script, then one
    // element for each message file. The converter's output is matched to the inputs by position,
    // so the order of paths is the order of the result.
    SpawnOptions options;
    options.program = SELKA_PYTHON3;
    // "-B" stops Python from writing bytecode files, so a test run leaves no __pycache__ directory
    // behind in the source tree.
    options.argv = {SELKA_PYTHON3, "-B", kConverter};
    options.argv.insert(options.argv.end(), paths.begin(), paths.end());
    options.standard_output = ChildStdio::pipe();
    // Standard error goes straight to the test's own output: a Python traceback is then visible
    // there and does not mix with the JSON lines read from standard output.
    options.standard_error = ChildStdio::inherit();
    auto child = ChildProcess::spawn(options);
    EXPECT_TRUE(child) << "python3 could not be started";
    // EXPECT_TRUE records the failure but goes on, so this return is what keeps the lines below
    // from using a child that was not started.
    if (!child) return {};
    // The output is read before the wait. A pipe holds a limited amount, and a child that fills it
    // blocks until someone reads; waiting first could leave both processes waiting for each other
    // once the messages grow large.
    auto output = read_output_up_to(child->take_stdout(), kConverterOutputBound);
    const auto exit = child->wait();
    // The kind is tested beside the value, so that a child which ended in some other way than by
    // exiting counts as failed even if its value happens to be 0.
    EXPECT_TRUE(exit && exit->kind == ChildExit::Kind::Exited && exit->value == 0) << "the converter failed";
    std::vector<Json> messages;
    // With no output the empty list is returned before the count is checked here. The callers
    // notice the shortfall: they assert the number of messages, or parse the null message that
    // convert_fixture hands out.
    if (!output) return messages;
    std::size_t from = 0;
    // One JSON message stands on each line, and the last line may lack its LF. For the output
    // "{}\n{}", the first pass finds the LF at 2 and reads 2 characters, and the next starts at 3
    // and finds none. There end is npos, so the huge length end - from is cut by substr to what is
    // left, and from becomes the size, 5, which ends the loop.
    while (from < output->size()) {
        const std::size_t end = output->find('\n', from);
        auto message = read_json(std::string_view(*output).substr(from, end - from));
        EXPECT_TRUE(message) << "the converter wrote a line that is not JSON";
        // A line that cannot be read is left out, which moves the messages after it up by one
        // place. The count check below then fails as well, and callers that index the result
        // against their cases assert the size first.
        if (message) messages.push_back(std::move(*message));
        from = end == std::string::npos ? output->size() : end + 1;
    }
    EXPECT_EQ(messages.size(), paths.size());
    return messages;
}

// One fixture means one run of Python, so tables with many rows call convert_files with all their
// paths instead. After a failed conversion the result is a null Json, because front() on an empty
// vector would be undefined behaviour; the parse of that null value then fails in the test.
Json convert_fixture(const std::string& name) {
    auto messages = convert_files({kMessagesDir + "/" + name + ".eml"});
    return messages.empty() ? Json() : messages.front();
}

// Raw messages written here, converted in one run.
std::vector<Json> convert_raw(const std::vector<std::pair<std::string, std::string>>& raws) {
    // The directory object lives until this function returns. By then convert_files has waited for
    // the child, so the files exist for as long as Python may read them.
    test::TempDir dir("selka-eml");
    std::vector<std::string> paths;
    for (const auto& [name, raw] : raws) {
        // The name also decides the message's id, since the converter takes it from the file's
        // stem: "forty" becomes forty.eml and the id "forty". Names within one call must therefore
        // differ, or a later message would overwrite an earlier file.
        const auto path = dir.path() / (name + ".eml");
        // The stream is a temporary, destroyed at the end of this statement, which flushes and
        // closes the file before the converter starts. Binary mode keeps CR, LF and bytes that are
        // not UTF-8 exactly as the test wrote them.
        std::ofstream(path, std::ios::binary) << raw;
        paths.push_back(path.string());
    }
    return convert_files(paths);
}

// Gives a missing or non-string id as the empty string. Tests hand the result back to
// parse_gmail_message as the id they expect, so such a parse says nothing about the id being the
// right one; the fixture table checks that separately against the file's name.
std::string id_of(const Json& message) {
    const std::string* id = string_member(message, "id");
    return id ? *id : std::string();
}

std::string describe(const AttachmentPart& part) {
    return part.part_path + " " + part.filename + " " + part.mime_type + " " +
           std::to_string(part.declared_size) + (part.attachment_id ? " id" : "") +
           (part.inline_data ? " inline" : "");
}

// Keeps the order of the walk, so comparing two lists checks the order of the parts as well as
// their contents.
std::vector<std::string> describe(const std::vector<AttachmentPart>& parts) {
    std::vector<std::string> described;
    for (const AttachmentPart& part : parts)
        described.push_back(describe(part));
    return described;
}

// ---- Fixtures through the converter ------------------------------------------------

struct FixtureCase {
    const char* fixture;
    std::string outcome; // the body text, or the code
    bool parses = true;
    // One member serves both outcomes: the described parts in order, or, if parts_refused is set,
    // a list whose single element is the refusal code.
    std::vector<std::string> parts; // described, or one code
    // Separate from parses because the two calls judge a message independently. A body in a
    // refused charset, such as "latin1", fails to parse while its attachment list is still given,
    // as an empty one.
    bool parts_refused = false;
};

// Runs each fixture through both readers, parse_gmail_message for the text and
// collect_attachment_parts for the files, since one may refuse what the other accepts.
TEST(GmailMessage, FixturesGiveTheirBodyTextAndAttachmentParts) {
    const std::string unsupported(kGmailBodyUnsupported);
    // In the part paths "0" is the message's root part and each further number is a child's index
    // counted from 0. In "plain_html_pdf" the text alternatives are child 0.0 and the file is 0.1;
    // in "only_attachment" no text comes first, so the file is 0.0. A part without a file name is
    // listed as "Unnamed attachment".
    const FixtureCase cases[] = {
        {"plain", "Shall we meet at noon? Caf\u00e9 by the river.\n", true, {}, false},
        {"html", "Hello there\nFish & chips AA \u00a9", true, {}, false},
        {"alternative", "Plain version", true, {}, false},
        {"alternative_html_only", "HTML only", true, {}, false},
        {"mixed_alternative_html", "First part\nSecond", true, {}, false},
        {"html_image_unnamed",
         "See the picture",
         true,
         {"0.1 Unnamed attachment image/png 70 inline"},
         false},
        {"plain_html_pdf", "The report is attached.", true, {"0.1 report.pdf application/pdf 82 id"}, false},
        {"text_with_filename", "Notes attached.", true, {"0.1 notes.txt text/plain 20 id"}, false},
        {"disposition_attachment", "Body text.", true, {"0.1 Unnamed attachment text/plain 5 inline"}, false},
        {"only_attachment", "", true, {"0.0 scan.bin application/octet-stream 5 id"}, false},
        {"calendar", unsupported, false, {}, false},
        {"forwarded_message", unsupported, false, {}, false},
        // A forwarded message sent as an attachment is no body text; the provider gives
        // it an id as any attachment has. So is one named by its type's "name" or sent
        // inline with a file name: a named part of any type is an attachment.
        {"forwarded_attachment",
         "Forwarded as an attachment.",
         true,
         {"0.1 Unnamed attachment message/rfc822 94 id"},
         false},
        {"forwarded_named", "Forwarded with a name.", true, {"0.1 plans.eml message/rfc822 94 id"}, false},
        {"forwarded_inline",
         "Forwarded inline with a file name.",
         true,
         {"0.1 plans.eml message/rfc822 94 id"},
         false},
        {"two_subjects", unsupported, false, {}, false},
        {"latin1", unsupported, false, {}, false},
        // A charset Python has no codec for reaches the reader as the bytes came, and is
        // refused as every other charset but UTF-8 and ASCII.
        {"unknown_charset", unsupported, false, {}, false},
        // A head whose closing tag was left out ends at the first thing it cannot hold.
        {"html_head_unclosed", "The head ends here.", true, {}, false},
        // Named references from HTML's whole table, a legacy one without its ";" too.
        {"html_named_references", "Viele Gr\u00fc\u00dfe, it\u2019s \u20ac 20 \u00a9 2026", true, {}, false},
        {"no_charset", "Plain ASCII without a charset.\n", true, {}, false},
        {"encoded_words", "Viele Gr\u00fc\u00dfe!\n", true, {}, false},
        {"script_unterminated", unsupported, false, {}, false},
        {"folded_tab", "The headers of this message are folded with a TAB.\r\n", true, {}, false},
        // An empty body is a message: the provider gives its part no data.
        {"empty_body", "", true, {}, false},
        // Raw UTF-8 in the headers reads as the text it is, the file name's too.
        {"raw_utf8_headers",
         "The r\u00e9sum\u00e9 is attached.",
         true,
         {"0.1 r\u00e9sum\u00e9.pdf application/pdf 5 id"},
         false},
        // An empty attachment is listed as 0 bytes and withholds nothing else.
        {"empty_attachment",
         "",
         true,
         {"0.0 Unnamed attachment application/octet-stream 0 inline", "0.1 scan.pdf application/pdf 5 id"},
         false},
    };
    // All fixtures are converted in one run, in table order, which saves starting Python once for
    // each row.
    std::vector<std::string> paths;
    for (const FixtureCase& c : cases)
        paths.push_back(kMessagesDir + "/" + c.fixture + ".eml");
    const std::vector<Json> messages = convert_files(paths);
    // The loop below pairs messages[i] with cases[i]. A missing message would shift the pairs or
    // run past the end, so the test stops here unless the counts agree.
    ASSERT_EQ(messages.size(), std::size(cases));

    for (std::size_t i = 0; i < messages.size(); ++i) {
        const FixtureCase& c = cases[i];
        SCOPED_TRACE(c.fixture);
        const auto parsed = parse_gmail_message(messages[i], id_of(messages[i]));
        // Either side can be the surprise, so the failure text shows the parsed message if a
        // refusal was expected and the code if a message was expected. Once this assertion holds,
        // the branch below reads outcome in the right sense, as text or as code.
        ASSERT_EQ(parsed.has_value(), c.parses) << (parsed ? parsed->dump() : parsed.error());
        if (parsed) {
            EXPECT_EQ((*parsed)["text"], c.outcome);
            // The exact count makes the test fail when a member is added to or dropped from the
            // parsed message, also for members no line here names.
            EXPECT_EQ(parsed->size(), 12u);
            // The id is the fixture's file stem and the thread id the same with "t-" before it.
            // Comparing with the fixture's name, not with the converted message, also proves that
            // row and message belong together.
            EXPECT_EQ((*parsed)["provider_message_id"], c.fixture);
            EXPECT_EQ((*parsed)["thread_id"], std::string("t-") + c.fixture);
            EXPECT_EQ((*parsed)["content_kind"], "GMAIL_FULL_TEXT");
            // Holds for an empty text too: "empty_body" gives "" and still counts as an available
            // body.
            EXPECT_EQ((*parsed)["body_available"], true);
        } else {
            EXPECT_EQ(parsed.error(), c.outcome);
        }
        // Collected whether or not the parse succeeded, from the converted message itself and not
        // from the parse's result.
        const auto parts = collect_attachment_parts(messages[i]);
        ASSERT_EQ(parts.has_value(), !c.parts_refused);
        if (parts)
            EXPECT_EQ(describe(*parts), c.parts);
        else
            EXPECT_EQ(std::vector<std::string>{parts.error()}, c.parts);
    }
}

TEST(GmailMessage, HeadersGiveSenderReplyAddressAndReferences) {
    struct Case {
        const char* fixture;
        std::string sender;
        std::string subject;
        std::string recipient;
        bool reply_eligible;
        std::string message_id;
        std::string references;
    };
    const Case cases[] = {
        {"plain", "\"Ann Example\" <Ann@Example.com>", "Lunch on Friday", "ann@example.com", true,
         "<lunch-1@example.com>", ""},
        {"encoded_words", "Ren\u00e9e <renee@example.com>", "Gr\u00fc\u00dfe aus Berlin", "renee@example.com",
         true, "<gruesse@example.com>", ""},
        // Two mailboxes in Reply-To give no address, and From is not used instead.
        {"reply_to_two", "Ned <ned@example.com>", "Team reply", "", false, "<team@example.com>", ""},
        // A blank Reply-To takes the address from From.
        {"reply_to_blank", "Ned Example <NED@Example.com>", "Blank reply-to", "ned@example.com", true,
         "<blank-reply@example.com>", ""},
        // Two References headers leave the references empty, nothing more.
        {"two_references", "Max <max@example.com>", "Re: Thread", "max@example.com", true,
         "<two-refs@example.com>", ""},
        // Folded with TABs: each TAB left by the unfolding reads as a space.
        {"folded_tab", "\"Ann Example\" <ann@example.com>", "Notes folded with a tab", "ann@example.com",
         true, "<folded-tab@example.com>", "<first@example.com> <second@example.com>"},
        // Raw UTF-8 beside an encoded word; a quoted name holding a comma is one name.
        {"raw_utf8_headers", "J\u00f6hn Doe <John@Example.com>", "Caf\u00e9 with Anna gr\u00fc\u00dfe",
         "john@example.com", true, "<raw-utf8@example.com>", ""},
        {"sender_quoted_comma", "\"Doe, John\" <john@example.com>", "Dinner", "john@example.com", true,
         "<dinner@example.com>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Json message = convert_fixture(c.fixture);
        // The fixture's name is passed as the expected id, which works because the converter names
        // a message after its file. A message with another id would be refused.
        const auto parsed = parse_gmail_message(message, c.fixture);
        // The streamed error is evaluated only when the assertion fails, as the macro expands to
        // an if with an else. So error() is not called on a result that holds a message.
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ((*parsed)["sender"], c.sender);
        EXPECT_EQ((*parsed)["subject"], c.subject);
        EXPECT_EQ((*parsed)["recipient"], c.recipient);
        EXPECT_EQ((*parsed)["reply_eligible"], c.reply_eligible);
        EXPECT_EQ((*parsed)["message_id_header"], c.message_id);
        EXPECT_EQ((*parsed)["references"], c.references);
    }
}

// Every header the walk reads, folded with a TAB, a space and mixed white space. The
// provider unfolds by removing the line break only, so the white space of the fold stays
// in the value; a TAB there reads as a space, and the message reads as the same message
// folded with spaces would.
TEST(GmailMessage, HeadersFoldedWithTabsReadLikeThoseFoldedWithSpaces) {
    struct Fold {
        const char* name;
        std::string raw; // what follows the line break
    };
    // The last two folds are two characters long. They tell a reader that turns each TAB into one
    // space from one that squeezes a run of white space into a single space.
    const Fold folds[] = {{"tab", "\t"}, {"space", " "}, {"space and tab", " \t"}, {"tabs", "\t\t"}};
    // One row covers one header: raw builds a complete message around the fold, read picks the
    // member that header ends up in, and expected says what it must hold. The test crosses every
    // row with every fold.
    struct Header {
        const char* name;
        std::function<std::string(const std::string&)> raw; // the message, folded with the given text
        std::function<std::string(const Json&)> read;       // what the parse made of the header
        // Gets the same fold as raw, because white space left inside a value depends on it. Rows
        // whose result does not show the fold, such as the address from Reply-To, ignore the
        // argument.
        std::function<std::string(const std::string&)> expected;
    };
    // Puts MIME-Version between the two pieces, so head must end with a complete header line. The
    // rest brings the content headers, the blank line and the body; with rest left out the message
    // would have neither.
    const auto message = [](const std::string& head, const std::string& rest = "") {
        return head + "MIME-Version: 1.0\r\n" + rest;
    };
    const std::string plain_body = "Content-Type: text/plain; charset=utf-8\r\n\r\nBody\r\n";
    // Complete apart from the content headers. Rows that fold one of these four headers write the
    // set out themselves instead of adding to base, as a second copy of a header would test
    // repetition: a second Subject refuses the message.
    const std::string base = "From: Ann <ann@example.com>\r\nSubject: S\r\nDate: D\r\n"
                             "Message-ID: <m@example.com>\r\n";
    // The inner function copies the key's pointer, not the text. That is sound for the string
    // literals passed here, which live as long as the program; a pointer into a temporary string
    // would dangle.
    const auto member = [](const char* key) {
        return [key](const Json& parsed) { return parsed[key].get<std::string>(); };
    };
    // Computes the unfolded value with each TAB as one space and the number of characters kept:
    // "Folded", the fold "\t\t" and "with care" give "Folded  with care" with two spaces. The
    // pieces are captured by copy, because the parameters are gone by the time the returned
    // function runs.
    const auto spaced = [](const std::string& before, const std::string& after) {
        return [before, after](const std::string& fold) {
            std::string white = fold;
            std::replace(white.begin(), white.end(), '\t', ' ');
            return before + white + after;
        };
    };
    // The builders capture message, plain_body and base by reference, so they may be called only
    // while this test's locals exist.
    const Header headers[] = {
        {"From",
         [&](const std::string& f) {
             return message("From: Ann\r\n" + f +
                                "Example <ann@example.com>\r\nSubject: S\r\nDate: D\r\n"
                                "Message-ID: <m@example.com>\r\n",
                            plain_body);
         },
         member("sender"), spaced("Ann", "Example <ann@example.com>")},
        {"Subject",
         [&](const std::string& f) {
             return message("From: Ann <ann@example.com>\r\nSubject: Folded\r\n" + f +
                                "with care\r\nDate: D\r\nMessage-ID: <m@example.com>\r\n",
                            plain_body);
         },
         member("subject"), spaced("Folded", "with care")},
        {"Date",
         [&](const std::string& f) {
             // received_at carries the header's text and not a parsed time, which is why the fold
             // shows up in it and why the other rows can do with "Date: D".
             return message("From: Ann <ann@example.com>\r\nSubject: S\r\nDate: Fri, 17 Apr 2026\r\n" + f +
                                "09:30:00 +0200\r\nMessage-ID: <m@example.com>\r\n",
                            plain_body);
         },
         member("received_at"), spaced("Fri, 17 Apr 2026", "09:30:00 +0200")},
        {"Reply-To",
         [&](const std::string& f) {
             // The fold stands between the display name and the address. The recipient is the
             // address alone, so every fold must give the same result.
             return message(base + "Reply-To: Desk\r\n" + f + "<desk@example.com>\r\n", plain_body);
         },
         member("recipient"), [](const std::string&) { return std::string("desk@example.com"); }},
        {"References",
         [&](const std::string& f) {
             return message(base + "References: <a@example.com>\r\n" + f + "<b@example.com>\r\n", plain_body);
         },
         member("references"), spaced("<a@example.com>", "<b@example.com>")},
        // A fold before the id leaves white space in front of it: the id is then not well
        // formed, whatever the fold was made of.
        {"Message-ID",
         [&](const std::string& f) {
             return message("From: Ann <ann@example.com>\r\nSubject: S\r\nDate: D\r\nMessage-ID:\r\n" + f +
                                "<m@example.com>\r\n",
                            plain_body);
         },
         [](const Json& parsed) {
             // Puts the header and the eligibility into one string. The expected value has no "
             // eligible" at its end, so the row also demands that no reply is offered, although
             // From gives a usable address.
             return parsed["message_id_header"].get<std::string>() +
                    (parsed["reply_eligible"].get<bool>() ? " eligible" : "");
         },
         spaced("", "<m@example.com>")},
        {"Content-Type",
         [&](const std::string& f) {
             // Brings its own Content-Type instead of plain_body's. The folded charset parameter
             // must still be read, and the text keeps its final CRLF because the body is not cut
             // by a boundary.
             return message(base, "Content-Type: text/plain;\r\n" + f + "charset=\"utf-8\"\r\n\r\nBody\r\n");
         },
         member("text"), [](const std::string&) { return std::string("Body\r\n"); }},
        {"Content-Disposition",
         [&](const std::string& f) {
             // The CRLF before a "--b" line belongs to the boundary, so the text is "Body" without
             // a line end, unlike the row above. The fold sits after "attachment;", and the
             // disposition must still be understood: otherwise "Note", a plain text part, would be
             // joined to the text.
             return message(base,
                            "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                            "Content-Type: text/plain\r\n\r\nBody\r\n--b\r\nContent-Type: text/plain\r\n"
                            "Content-Disposition: attachment;\r\n" +
                                f + "size=4\r\n\r\nNote\r\n--b--\r\n");
         },
         member("text"), [](const std::string&) { return std::string("Body"); }},
    };
    std::vector<std::pair<std::string, std::string>> raws;
    // Headers form the outer loop and folds the inner one, and the checking loops below repeat
    // that nesting. With four folds, Subject (row 1) folded with a space (fold 1) is message 1 * 4
    // + 1 = 5, named "m5". The names come from the current size, so no two files collide.
    for (const Header& h : headers)
        for (const Fold& fold : folds)
            raws.emplace_back(std::string("m") + std::to_string(raws.size()), h.raw(fold.raw));
    const std::vector<Json> messages = convert_raw(raws);
    ASSERT_EQ(messages.size(), raws.size());
    // Counts through the converted messages in the order they were built. Changing the nesting in
    // one of the two places would compare messages with the wrong header.
    std::size_t n = 0;
    for (const Header& h : headers) {
        for (const Fold& fold : folds) {
            SCOPED_TRACE(std::string(h.name) + " folded with " + fold.name);
            const Json& converted = messages[n++];
            const auto parsed = parse_gmail_message(converted, id_of(converted));
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(h.read(*parsed), h.expected(fold.raw));
            // The attachment walk must get through the folded headers too, whichever header was
            // folded.
            EXPECT_EQ(collect_attachment_parts(converted).has_value(), true);
        }
    }
}

// A message with `count` attached files, each a one-byte part with an inline body.
std::string message_with_parts(std::size_t count) {
    // Written with bare LF line ends and without a text part, so the parts are numbered from 0.0.
    std::string raw = "From: a@example.com\nSubject: Many\nMessage-ID: <many@example.com>\n"
                      "Content-Type: multipart/mixed; boundary=\"b\"\n\n";
    // "AA==" is base64 for a single zero byte. The parts have no file name: what makes them
    // attachments is a type that is neither text nor multipart.
    for (std::size_t i = 0; i < count; ++i)
        raw += "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAA==\n";
    return raw + "--b--\n";
}

// Pins the bound on attachment parts from both sides, in one converter run for the two messages.
TEST(GmailMessage, FortyAttachmentPartsAreListedAndFortyOneRefused) {
    const auto messages =
        convert_raw({{"forty", message_with_parts(40)}, {"forty_one", message_with_parts(41)}});
    ASSERT_EQ(messages.size(), 2u);
    const auto forty = collect_attachment_parts(messages[0]);
    ASSERT_TRUE(forty) << forty.error();
    ASSERT_EQ(forty->size(), 40u);
    // Forty children are numbered 0 to 39, so the last path shows that none was skipped and that
    // the order was kept.
    EXPECT_EQ(forty->back().part_path, "0.39");
    const auto parsed = parse_gmail_message(messages[0], "forty");
    ASSERT_TRUE(parsed) << parsed.error();
    // A message of attachments alone parses to an empty text and is not refused for lacking one.
    EXPECT_EQ((*parsed)["text"], "");

    // The bound holds for both readers: past it neither a shortened list nor a text is given, and
    // both calls return the same code.
    EXPECT_EQ(collect_attachment_parts(messages[1]).error(), kGmailBodyUnsupported);
    EXPECT_EQ(parse_gmail_message(messages[1], "forty_one").error(), kGmailBodyUnsupported);
}

// ---- Hand-made shapes ---------------------------------------------------------------

Json text_part(std::string_view mime_type, std::string_view text, Json headers = Json::array()) {
    // The size is the byte length before encoding, so size and data agree as long as a test does
    // not change one of them afterwards. For "abc" the body is size 3 with data "YWJj".
    return Json{{"mimeType", mime_type},
                {"filename", ""},
                {"headers", std::move(headers)},
                {"body", {{"size", text.size()}, {"data", base64url_encode(text)}}}};
}

// The id "m1" is the one the tests below pass as expected.
Json message_with(Json payload, Json headers = Json::array()) {
    // The headers argument is used only if the payload has none of its own. Headers already given
    // to text_part stay, and passing some in both places would silently drop the ones given here.
    if (!payload.contains("headers") || payload["headers"].empty()) payload["headers"] = std::move(headers);
    return Json{{"id", "m1"}, {"threadId", "t1"}, {"payload", std::move(payload)}};
}

// The value is taken as Json and not as text, so that a test can write a header whose value is a
// number.
Json header(std::string_view name, Json value) {
    return Json{{"name", name}, {"value", std::move(value)}};
}

// Gives the part no body member at all, and passes parts through unchecked, so a test can put an
// object where an array belongs.
Json multipart(std::string_view type, Json parts) {
    return Json{
        {"mimeType", type}, {"filename", ""}, {"headers", Json::array()}, {"parts", std::move(parts)}};
}

// Wraps a text part in the given number of multiparts: nested(0) is the bare text part, nested(2)
// a multipart in a multipart around it. It builds from the inside out, each round making the
// previous result the single child.
Json nested(std::size_t levels) {
    Json part = text_part("text/plain", "deep");
    for (std::size_t i = 0; i < levels; ++i)
        part = multipart("multipart/mixed", Json::array({part}));
    return part;
}

// Takes the body as it is, without matching size to data, as the rows that use it are about bodies
// that are inconsistent or incomplete.
Json attachment(Json body, std::string_view filename = "a.bin",
                std::string_view type = "application/octet-stream") {
    return Json{
        {"mimeType", type}, {"filename", filename}, {"headers", Json::array()}, {"body", std::move(body)}};
}

// The text part comes first, so the attachment is child 0.1 in the expected descriptions, and the
// message has a text of its own whatever happens to the attachment.
Json with_attachment(Json part) {
    return message_with(multipart("multipart/mixed", Json::array({text_part("text/plain", "Body"), part})));
}

// Each row states two outcomes for one message, that of the parse and that of the attachment walk,
// which does not refuse a message for its id, its headers or its text.
TEST(GmailMessage, ShapesTheConverterCannotGiveAreJudgedByTheRules) {
    struct Case {
        const char* name;
        Json message;
        std::string parse; // text or code
        std::string parts; // part count or code
    };
    const std::string unsupported(kGmailBodyUnsupported);
    // Starts from a message that parses and then changes one member, so that a refusal can be put
    // down to that member. The next messages are made the same way.
    Json wrong_id = message_with(text_part("text/plain", "x"));
    wrong_id["id"] = "m2";
    Json bad_thread = message_with(text_part("text/plain", "x"));
    bad_thread["threadId"] = "t 1";
    Json long_thread = message_with(text_part("text/plain", "x"));
    long_thread["threadId"] = std::string(129, 't');
    Json no_headers = message_with(text_part("text/plain", "x"));
    no_headers["payload"].erase("headers");
    Json float_size = message_with(text_part("text/plain", "abc"));
    // The number equals the three decoded bytes, yet 3.0 is stored as a floating-point value, and
    // a size must be an integer.
    float_size["payload"]["body"]["size"] = 3.0;
    Json wrong_size = message_with(text_part("text/plain", "abc"));
    wrong_size["payload"]["body"]["size"] = 4;
    Json no_data = message_with(text_part("text/plain", "abc"));
    no_data["payload"]["body"].erase("data");
    Json spaced_data = message_with(text_part("text/plain", "abc"));
    // Without the space this is "YWJj", the three bytes the size declares, so a decoder that skips
    // white space would accept it.
    spaced_data["payload"]["body"]["data"] = "YW Jj";
    Json standard_alphabet = message_with(text_part("text/plain", "\xfb\xff"));
    standard_alphabet["payload"]["body"]["data"] = "+/8=";
    Json oversized_data = message_with(text_part("text/plain", ""));
    // The declared size stays 0 and does not fit the data either. The row expects the too-large
    // code, so the length of the encoded text must be judged before the sizes are compared.
    oversized_data["payload"]["body"]["data"] = std::string(kMostTextPartBase64Bytes + 1, 'A');
    Json too_many_decoded = message_with(text_part("text/plain", std::string(kMostBodyTextBytes + 1, 'a')));
    Json full_text = message_with(text_part("text/plain", std::string(kMostBodyTextBytes, 'a')));
    // Two halves fill the bound; the LF that joins them passes it.
    Json full_halves = message_with(multipart(
        "multipart/mixed", Json::array({text_part("text/plain", std::string(kMostBodyTextBytes / 2, 'a')),
                                        text_part("text/plain", std::string(kMostBodyTextBytes / 2, 'b'))})));
    // A half, the joining LF and a half less one byte add up to exactly the bound, and the text is
    // still given. One byte more is the case of full_halves above.
    Json joined_at_bound = message_with(
        multipart("multipart/mixed",
                  Json::array({text_part("text/plain", std::string(kMostBodyTextBytes / 2, 'a')),
                               text_part("text/plain", std::string(kMostBodyTextBytes / 2 - 1, 'b'))})));
    // Here the two texts alone are one byte over the bound, before the LF between them is counted.
    Json mixed_over = message_with(
        multipart("multipart/mixed",
                  Json::array({text_part("text/plain", std::string(kMostBodyTextBytes / 2, 'a')),
                               text_part("text/plain", std::string(kMostBodyTextBytes / 2 + 1, 'b'))})));
    // The alternative's HTML is over the bound only until a plain text drops it.
    Json alternative_dropping_html = message_with(multipart(
        "multipart/alternative", Json::array({text_part("text/html", std::string(kMostBodyTextBytes, 'h')),
                                              text_part("text/html", std::string(kMostBodyTextBytes, 'h')),
                                              text_part("text/plain", "plain")})));
    // A refusal in a later child wins over texts already too large.
    Json later_refusal = message_with(multipart(
        "multipart/mixed", Json::array({text_part("text/plain", std::string(kMostBodyTextBytes, 'a')),
                                        text_part("text/plain", std::string(kMostBodyTextBytes, 'b')),
                                        text_part("text/csv", "x")})));
    Json control_text = message_with(text_part("text/plain", "bell\x07"));
    Json latin1_bytes = message_with(text_part("text/plain", "caf\xe9"));
    Json tab_and_crlf = message_with(text_part("text/plain", "a\tb\r\nc"));
    Json empty_parts = message_with(multipart("multipart/mixed", Json::array()));
    Json parts_not_array = message_with(multipart("multipart/mixed", Json::object()));
    Json no_mime_type = message_with(text_part("text/plain", "x"));
    no_mime_type["payload"].erase("mimeType");
    Json encrypted = message_with(multipart("multipart/encrypted", Json::array()));
    // The part is a well-formed attachment, one byte from "AA", and the walk counts it. The parse
    // still refuses the message although "Body" beside it is readable: the type of any one part is
    // enough.
    Json pgp = with_attachment(attachment({{"size", 1}, {"data", "AA"}}, "", "application/pgp-encrypted"));
    // The root counts as a walked part. With 256 children that makes 257, one too many, while
    // most_walked has 255 children and so exactly 256.
    Json too_many_walked = message_with(multipart("multipart/mixed", Json::array()));
    for (int i = 0; i < 256; ++i)
        too_many_walked["payload"]["parts"].push_back(text_part("text/plain", "x"));
    Json most_walked = message_with(multipart("multipart/mixed", Json::array()));
    std::string many_x = "x";
    for (int i = 0; i < 255; ++i)
        most_walked["payload"]["parts"].push_back(text_part("text/plain", "x"));
    // Builds the text expected from 255 one-letter parts: the first "x" stands already, and 254
    // rounds each add an LF and another "x".
    for (int i = 1; i < 255; ++i)
        many_x += "\nx";
    // The two names differ in case and the values are the same. It is still a repetition, because
    // header names compare without case and equal values excuse nothing.
    Json repeated_type = message_with(text_part("text/plain", "x"));
    repeated_type["payload"]["headers"] =
        Json::array({header("Content-Type", "text/plain"), header("content-type", "text/plain"),
                     header("From", "a@b.co")});
    Json long_from =
        message_with(text_part("text/plain", "x"), Json::array({header("From", std::string(255, 'f'))}));
    Json long_date =
        message_with(text_part("text/plain", "x"), Json::array({header("Date", std::string(129, 'd'))}));
    Json long_subject =
        message_with(text_part("text/plain", "x"), Json::array({header("Subject", std::string(513, 's'))}));
    std::string subject_512;
    for (int i = 0; i < 512; ++i)
        subject_512 += "\u00e9"; // two bytes each: counted in characters
    Json most_subject =
        message_with(text_part("text/plain", "x"), Json::array({header("Subject", subject_512)}));
    Json header_not_string = message_with(text_part("text/plain", "x"),
                                          Json::array({header("Subject", 7), header("From", "a@b.co")}));
    Json header_tab = message_with(text_part("text/plain", "x"), Json::array({header("Subject", "a\tb")}));
    Json header_control =
        message_with(text_part("text/plain", "x"), Json::array({header("Subject", "a\t\x01b")}));
    // A TAB counts toward the bound as the byte it is.
    const auto tabbed_type = [](std::size_t tabs) {
        return message_with(text_part(
            "text/plain", "x",
            Json::array(
                {header("Content-Type", "text/plain;" + std::string(tabs, '\t') + "charset=utf-8")})));
    };
    // "text/plain;" has 11 bytes and "charset=utf-8" has 13, together 24. So 4096 - 24 TABs fill
    // the value to exactly 4096 bytes, and one TAB more makes 4097.
    Json most_tabbed_header = tabbed_type(4096 - 24);
    Json long_tabbed_header = tabbed_type(4096 - 23);
    // text_part would write an empty data string, so the body is replaced to leave data out
    // altogether. A declared size of 0 is what makes the missing data acceptable, for plain text
    // and HTML alike.
    Json empty_body = message_with(text_part("text/plain", ""));
    empty_body["payload"]["body"] = Json{{"size", 0}};
    Json empty_html_body = message_with(text_part("text/html", ""));
    empty_html_body["payload"]["body"] = Json{{"size", 0}};
    // There are no bytes to decode, yet the charset is still judged: an empty body does not get
    // past the charset rule.
    Json empty_body_latin1 = message_with(
        text_part("text/plain", "", Json::array({header("Content-Type", "text/plain; charset=latin1")})));
    empty_body_latin1["payload"]["body"] = Json{{"size", 0}};
    // An attachment id says that the content is elsewhere, so the size of 0 no longer explains the
    // missing data and the text part is refused.
    Json no_data_with_id = message_with(text_part("text/plain", ""));
    no_data_with_id["payload"]["body"] = Json{{"size", 0}, {"attachmentId", "abc"}};
    // Without a size nothing states that the body is empty, and missing data is then an error.
    Json no_data_no_size = message_with(text_part("text/plain", ""));
    no_data_no_size["payload"]["body"] = Json::object();
    Json long_header =
        message_with(text_part("text/plain", "x"), Json::array({header("Subject", std::string(4097, 's'))}));
    Json bad_reply_to = message_with(text_part("text/plain", "x"),
                                     Json::array({header("From", "a@b.co"), header("Reply-To", "x\x01"),
                                                  header("Message-ID", "<1@b.co>")}));
    // Two Message-ID headers, named in different case, leave message_id_header empty while the
    // text is still read.
    Json bad_message_id = message_with(
        text_part("text/plain", "x"), Json::array({header("From", "a@b.co"), header("Message-ID", "<1@b.co>"),
                                                   header("message-id", "<2@b.co>")}));

    // The last column is a code in the rows where the walk itself cannot go on: a part without a
    // type, too many parts, or nesting that is too deep. Text and multipart parts add nothing to
    // the count, hence the many "0".
    const Case cases[] = {
        {"message id differs", wrong_id, unsupported, "0"},
        {"thread id with a space", bad_thread, unsupported, "0"},
        {"thread id of 129 bytes", long_thread, unsupported, "0"},
        {"payload without headers", no_headers, unsupported, "0"},
        {"size 3.0 is no integer", float_size, unsupported, "0"},
        {"size other than the decoded bytes", wrong_size, unsupported, "0"},
        {"text part without data", no_data, unsupported, "0"},
        {"data with a space", spaced_data, unsupported, "0"},
        {"text part data in the standard alphabet", standard_alphabet, unsupported, "0"},
        {"text part data over its bound", oversized_data, std::string(kGmailBodyTooLarge), "0"},
        {"decoded text over its bound", too_many_decoded, std::string(kGmailBodyTooLarge), "0"},
        {"decoded text at its bound", full_text, std::string(kMostBodyTextBytes, 'a'), "0"},
        {"two texts joined at the bound", joined_at_bound,
         std::string(kMostBodyTextBytes / 2, 'a') + "\n" + std::string(kMostBodyTextBytes / 2 - 1, 'b'), "0"},
        {"two texts whose joining LF passes the bound", full_halves, std::string(kGmailBodyTooLarge), "0"},
        {"texts of a part over the bound", mixed_over, std::string(kGmailBodyTooLarge), "0"},
        {"alternative whose plain text drops the HTML", alternative_dropping_html, "plain", "0"},
        {"a later refusal wins over the size", later_refusal, unsupported, "0"},
        {"control character in the text", control_text, unsupported, "0"},
        {"bytes that are not UTF-8", latin1_bytes, unsupported, "0"},
        {"TAB, CR and LF kept", tab_and_crlf, "a\tb\r\nc", "0"},
        {"no body text and no attachment part", empty_parts, unsupported, "0"},
        {"multipart without a parts array", parts_not_array, unsupported, "0"},
        {"part without mimeType", no_mime_type, unsupported, unsupported},
        {"encrypted multipart", encrypted, unsupported, "0"},
        {"an encrypted part anywhere", pgp, unsupported, "1"},
        {"256 parts are walked", most_walked, many_x, "0"},
        {"257 parts are too many", too_many_walked, unsupported, unsupported},
        {"16 levels of nesting", message_with(nested(16)), "deep", "0"},
        {"17 levels of nesting", message_with(nested(17)), unsupported, unsupported},
        {"a repeated Content-Type", repeated_type, unsupported, "0"},
        {"From over 254 bytes", long_from, unsupported, "0"},
        {"Date over 128 bytes", long_date, unsupported, "0"},
        {"Subject over 512 characters", long_subject, unsupported, "0"},
        {"Subject of 512 two-byte characters", most_subject, "x", "0"},
        {"a header value that is no string", header_not_string, unsupported, "0"},
        {"a header value with a TAB", header_tab, "x", "0"},
        {"a header value with a TAB and a control character", header_control, unsupported, "0"},
        {"a TAB-filled header value of 4096 bytes", most_tabbed_header, "x", "0"},
        {"a TAB-filled header value over 4096 bytes", long_tabbed_header, unsupported, "0"},
        {"an empty body without data", empty_body, "", "0"},
        {"an empty HTML body without data", empty_html_body, "", "0"},
        {"an empty body in a refused charset", empty_body_latin1, unsupported, "0"},
        {"no data beside an attachment id", no_data_with_id, unsupported, "0"},
        {"no data and no size", no_data_no_size, unsupported, "0"},
        {"a header value over 4096 bytes", long_header, unsupported, "0"},
        {"an unreadable Reply-To gives no recipient", bad_reply_to, "x", "0"},
        {"an unreadable Message-ID is empty", bad_message_id, "x", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_gmail_message(c.message, "m1");
        const std::string outcome = parsed ? (*parsed)["text"].get<std::string>() : parsed.error();
        // Some texts are as long as the bound allows, and EXPECT_EQ would print both in full on a
        // failure. Comparing inside EXPECT_TRUE lets the message show the first 80 bytes and the
        // size instead.
        EXPECT_TRUE(outcome == c.parse) << outcome.substr(0, 80) << " (" << outcome.size() << " bytes)";
        // Text and multipart parts are containers of the attachment walk: it counts only
        // the parts that are neither.
        const auto parts = collect_attachment_parts(c.message);
        EXPECT_EQ(parts ? std::to_string(parts->size()) : parts.error(), c.parts);
    }
    // The table compares the text alone. These checks show what the unreadable headers did to the
    // members they feed.
    const auto unreadable_reply_to = parse_gmail_message(bad_reply_to, "m1");
    EXPECT_EQ((*unreadable_reply_to)["recipient"], "");
    EXPECT_EQ((*unreadable_reply_to)["reply_eligible"], false);
    EXPECT_EQ((*parse_gmail_message(bad_message_id, "m1"))["message_id_header"], "");
}

// Each row tries one attachment part and expects its description or the code for the first rule it
// breaks. Size, content, file name and type have codes of their own, so the code tells which rule
// refused the part.
TEST(GmailMessage, AttachmentPartsFollowTheirRules) {
    struct Case {
        const char* name;
        Json part;
        std::string outcome; // described part or code
    };
    const std::string held(kAttachmentHeld);
    // "AA" decodes to one byte and "+/8=" to two, which is what the inline rows measure their
    // sizes against. For the type's length, "application/" has 12 bytes: with 115 more it is 127
    // and accepted, with 116 it is 128 and held. Types are listed in lower case.
    const Case cases[] = {
        {"an id", attachment({{"size", 10}, {"attachmentId", "ANGj_dJ-1"}}),
         "0.1 a.bin application/octet-stream 10 id"},
        {"an id beside empty data", attachment({{"size", 10}, {"attachmentId", "x"}, {"data", ""}}),
         "0.1 a.bin application/octet-stream 10 id inline"},
        {"an id beside data", attachment({{"size", 1}, {"attachmentId", "x"}, {"data", "AA"}}), held},
        {"an id with a dot", attachment({{"size", 1}, {"attachmentId", "x.y"}}), held},
        {"an empty id", attachment({{"size", 1}, {"attachmentId", ""}}), held},
        {"an id of 1025 bytes", attachment({{"size", 1}, {"attachmentId", std::string(1025, 'i')}}), held},
        {"an id of 1024 bytes", attachment({{"size", 1}, {"attachmentId", std::string(1024, 'i')}}),
         "0.1 a.bin application/octet-stream 1 id"},
        {"an id that is null", attachment({{"size", 1}, {"attachmentId", nullptr}}), held},
        {"neither data nor id", attachment({{"size", 1}}), held},
        {"data that is no string", attachment({{"size", 1}, {"data", 5}}), held},
        {"inline data of another size", attachment({{"size", 2}, {"data", "AA"}}),
         std::string(kAttachmentSizeChanged)},
        {"inline data in the standard alphabet", attachment({{"size", 2}, {"data", "+/8="}}),
         "0.1 a.bin application/octet-stream 2 inline"},
        {"no size", attachment({{"attachmentId", "x"}}), std::string(kAttachmentSizeChanged)},
        {"size 7.0", attachment({{"attachmentId", "x"}, {"size", 7.0}}), std::string(kAttachmentSizeChanged)},
        {"size -1", attachment({{"attachmentId", "x"}, {"size", -1}}), std::string(kAttachmentSizeChanged)},
        {"size over a gibibyte",
         attachment({{"attachmentId", "x"}, {"size", kMostDeclaredAttachmentBytes + 1}}),
         std::string(kAttachmentSizeChanged)},
        {"size of a gibibyte", attachment({{"attachmentId", "x"}, {"size", kMostDeclaredAttachmentBytes}}),
         "0.1 a.bin application/octet-stream 1073741824 id"},
        {"a held file name", attachment({{"size", 1}, {"attachmentId", "x"}}, "con.txt"),
         std::string(kAttachmentNameHeld)},
        {"a type in upper case", attachment({{"size", 1}, {"attachmentId", "x"}}, "a.pdf", "Application/PDF"),
         "0.1 a.pdf application/pdf 1 id"},
        {"a type without a slash", attachment({{"size", 1}, {"attachmentId", "x"}}, "a.bin", "binary"),
         std::string(kAttachmentMimeHeld)},
        {"a type with a space", attachment({{"size", 1}, {"attachmentId", "x"}}, "a.bin", "application/x y"),
         std::string(kAttachmentMimeHeld)},
        {"a type of 128 bytes",
         attachment({{"size", 1}, {"attachmentId", "x"}}, "a.bin", "application/" + std::string(116, 'x')),
         std::string(kAttachmentMimeHeld)},
        {"a type of 127 bytes",
         attachment({{"size", 1}, {"attachmentId", "x"}}, "a.bin", "application/" + std::string(115, 'x')),
         "0.1 a.bin application/" + std::string(115, 'x') + " 1 id"},
        {"a named multipart is an attachment",
         attachment({{"size", 1}, {"attachmentId", "x"}}, "a.zip", "multipart/mixed"),
         "0.1 a.zip multipart/mixed 1 id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parts = collect_attachment_parts(with_attachment(c.part));
        // "count" is an outcome no row expects. A list of any other length than one fails the
        // comparison, and front() is not called on an empty list.
        EXPECT_EQ(parts ? (parts->size() == 1 ? describe(parts->front()) : "count") : parts.error(),
                  c.outcome);
        // The body has its text, so a refused attachment part leaves the parse alone.
        EXPECT_TRUE(parse_gmail_message(with_attachment(c.part), "m1"));
    }
}

// Checks the two predicates directly and then what the parse makes of the same id, so a parse that
// used the looser check for replies would be noticed.
TEST(GmailMessage, MessageIdFormsDecideReplyEligibility) {
    // `well_formed`: the header's shape; `eligible`: Reply offered, which needs an id a
    // reply can name (RFC 5322's msg-id, a domain literal included, at most 256 bytes).
    struct Case {
        std::string message_id;
        bool well_formed;
        bool eligible;
    };
    // The length rows count the whole id with its brackets. "<", 252 letters and "@b>" make 256
    // bytes, which a reply can name, and one letter more is too long for that. "<", 995 letters
    // and "@>" make 998 bytes, still well formed, and 999 are not.
    const Case cases[] = {
        {"<local.part@example.com>", true, true},
        {"<p05100307b863befdfb67@[207.202.136.216]>", true, true},
        {"<20261214.1@localhost>", true, true},
        {"<@>", true, false},
        {"<a@b@example.com>", true, false},
        {"<a..b@example.com>", true, false},
        {"<a@[1.2.3.4\\]>", true, false},
        {"<a b@example.com>", false, false},
        {"local@example.com", false, false},
        {"<no-at-sign>", false, false},
        {"<a@b>>", false, false},
        {"<a<b@c>", false, false},
        {"<>", false, false},
        {"<caf\u00e9@example.com>", false, false},
        {"<" + std::string(252, 'a') + "@b>", true, true},
        {"<" + std::string(253, 'a') + "@b>", true, false},
        {"<" + std::string(995, 'a') + "@>", true, false},
        {"<" + std::string(996, 'a') + "@>", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message_id);
        EXPECT_EQ(is_well_formed_message_id(c.message_id), c.well_formed);
        EXPECT_EQ(is_answerable_message_id(c.message_id), c.eligible);
        // From gives a usable address in every row, so eligibility depends on the Message-ID
        // alone.
        const Json message =
            message_with(text_part("text/plain", "x"),
                         Json::array({header("From", "a@example.com"), header("Message-ID", c.message_id)}));
        const auto parsed = parse_gmail_message(message, "m1");
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ((*parsed)["reply_eligible"], c.eligible);
        EXPECT_EQ((*parsed)["message_id_header"], c.message_id);
    }
    // Without a recipient no Message-ID makes a message eligible.
    const Json no_from =
        message_with(text_part("text/plain", "x"), Json::array({header("Message-ID", "<a@example.com>")}));
    EXPECT_EQ((*parse_gmail_message(no_from, "m1"))["reply_eligible"], false);
}

// Shows when From is used: if Reply-To is missing or holds nothing but white space. A Reply-To
// that has content but gives no single address leaves the recipient empty.
TEST(GmailMessage, ReplyAddressComesFromReplyToOrFrom) {
    struct Case {
        std::string from;
        std::optional<std::string> reply_to;
        std::string recipient;
    };
    // An address needs a dot in its domain, so "ann@example" gives none, and its angle brackets
    // must be one matching pair. White space around a bare address is trimmed, and the result is
    // in lower case.
    const Case cases[] = {
        {"Ann <Ann@Example.COM>", std::nullopt, "ann@example.com"},
        {"ann@example.com", std::nullopt, "ann@example.com"},
        {"  ann@example.com  ", std::nullopt, "ann@example.com"},
        {"Ann <ann@example.com>", "Team <team@example.com>", "team@example.com"},
        {"Ann <ann@example.com>", "a@example.com, b@example.com", ""},
        {"Ann <ann@example.com>", "a@example.com; b@example.com", ""},
        {"Ann <ann@example.com>", "not an address", ""},
        {"Ann <ann@example.com>", " \u00a0", "ann@example.com"},
        {"Ann <ann@example.com", std::nullopt, ""},
        {"Ann> <ann@example.com>", std::nullopt, ""},
        {"<", std::nullopt, ""},
        {"Ann <<ann@example.com>>", std::nullopt, ""},
        {"ann@example.com>", std::nullopt, ""},
        {"Ann <ann@example>", std::nullopt, ""},
        {"\"Doe, Ann\" <ann@example.com>", std::nullopt, "ann@example.com"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " | " + c.reply_to.value_or("(none)"));
        Json headers = Json::array({header("From", c.from)});
        if (c.reply_to) headers.push_back(header("Reply-To", *c.reply_to));
        const auto parsed = parse_gmail_message(message_with(text_part("text/plain", "x"), headers), "m1");
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ((*parsed)["recipient"], c.recipient);
    }
}

// A display name is read as a name, whatever it holds: its quoted strings (with their
// backslash escapes) and its comments separate nothing. Lists and groups still give no
// address, and neither does a value whose quoted string or comment is never closed. From
// and Reply-To read alike.
TEST(GmailMessage, QuotedNamesAndCommentsAreNoListsWhileListsAndGroupsGiveNone) {
    struct Case {
        std::string value;
        std::string address; // empty: none
    };
    const Case cases[] = {
        {"\"Doe, John\" <john@example.com>", "john@example.com"},
        {"\"Doe; John\" <john@example.com>", "john@example.com"},
        {"\"Ann <boss>\" <ann@example.com>", "ann@example.com"},
        {"\"Ann > Bob\" <ann@example.com>", "ann@example.com"},
        {"\"Ann \\\"the, boss\\\"\" <ann@example.com>", "ann@example.com"},
        {"\"back\\\\slash, x\" <ann@example.com>", "ann@example.com"},
        {"\"D\u00f6, J\u00f6hn\" <JOHN@Example.com>", "john@example.com"},
        {"Ann \"the, boss\" Example <ann@example.com>", "ann@example.com"},
        {"\"\" <ann@example.com>", "ann@example.com"},
        {"ann@example.com (Ann, at work)", "ann@example.com"},
        {"Ann (desk; 2nd floor) <ann@example.com>", "ann@example.com"},
        {"<ann@example.com> (Ann (the, boss))", "ann@example.com"},
        {"ann@example.com (\\) still a comment)", "ann@example.com"},
        // Lists and groups.
        {"a@example.com, b@example.com", ""},
        {"\"Doe, Ann\" <ann@example.com>, b@example.com", ""},
        {"a@example.com; b@example.com", ""},
        {"Team: a@example.com;", ""},
        {"Team: \"Doe, J\" <j@example.com>;", ""},
        {"Undisclosed recipients:;", ""},
        {"Ann <ann@example.com> <bob@example.com>", ""},
        // Never closed, or closing nothing.
        {"\"Doe, John <john@example.com>", ""},
        {"\"Ann \\\" <ann@example.com>", ""},
        {"\"Ann\\", ""},
        {"ann@example.com (Ann", ""},
        {"ann@example.com Ann)", ""},
        // A quoted string or a comment is never part of the address itself.
        {"<\"a,b\"@example.com>", ""},
        {"<ann(x)@example.com>", ""},
        {"\"Ann\" ann@example.com", ""},
    };
    // Each value is tried three ways: by extract_mailbox_address itself, as the From header and as
    // the Reply-To header.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(extract_mailbox_address(c.value).value_or(""), c.address);
        const Json from =
            message_with(text_part("text/plain", "x"),
                         Json::array({header("From", c.value), header("Message-ID", "<m@b.co>")}));
        const Json reply_to = message_with(
            text_part("text/plain", "x"),
            Json::array({header("From", "Other <other@example.com>"), header("Reply-To", c.value)}));
        for (const Json& message : {from, reply_to}) {
            const auto parsed = parse_gmail_message(message, "m1");
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ((*parsed)["recipient"], c.address);
        }
        // Checked on the From message, the one that has a Message-ID. That id can be answered, so
        // the eligibility follows from whether an address was found.
        EXPECT_EQ((*parse_gmail_message(from, "m1"))["reply_eligible"], !c.address.empty());
    }
}

// An attachment of 0 bytes comes without data or id, as an empty text part does: it is
// listed as the empty inline text, and the message's other attachments and its own text
// stay readable. A body of some bytes that has neither is still held.
TEST(GmailMessage, AnEmptyAttachmentWithholdsNothing) {
    struct Case {
        const char* name;
        Json parts;
        // The code column applies where no body text exists: these messages have no other text to
        // give, so the parse answers with the refusal of the attachment.
        std::string text; // or the code
        std::vector<std::string> listed;
    };
    const Json named = attachment({{"size", 10}, {"attachmentId", "x"}}, "a.pdf", "application/pdf");
    // A size of 0 with neither data nor id is the shape under test. It differs from the held row
    // in the size alone, where 3 takes the place of 0.
    const Json unnamed_empty = attachment({{"size", 0}}, "");
    const std::string held(kAttachmentHeld);
    // In the last two rows the good part "a.pdf" is not listed either, as one refused part refuses
    // the whole list. A missing size is reported as a changed size and not as held, so the size is
    // judged before the absence of data and id.
    const Case cases[] = {
        {"an unnamed empty part beside a named one",
         Json::array({unnamed_empty, named}),
         "",
         {"0.0 Unnamed attachment application/octet-stream 0 inline", "0.1 a.pdf application/pdf 10 id"}},
        {"a named empty part alone",
         Json::array({attachment({{"size", 0}}, "empty.txt", "text/plain")}),
         "",
         {"0.0 empty.txt text/plain 0 inline"}},
        {"an empty part beside the message's text",
         Json::array({text_part("text/plain", "Body"), unnamed_empty, named}),
         "Body",
         {"0.1 Unnamed attachment application/octet-stream 0 inline", "0.2 a.pdf application/pdf 10 id"}},
        {"three bytes without data or id", Json::array({attachment({{"size", 3}}, ""), named}), held, {held}},
        {"no size, no data, no id",
         Json::array({attachment(Json::object(), ""), named}),
         std::string(kAttachmentSizeChanged),
         {std::string(kAttachmentSizeChanged)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Json message = message_with(multipart("multipart/mixed", c.parts));
        const auto parsed = parse_gmail_message(message, "m1");
        EXPECT_EQ(parsed ? (*parsed)["text"].get<std::string>() : parsed.error(), c.text);
        const auto parts = collect_attachment_parts(message);
        EXPECT_EQ(parts ? describe(*parts) : std::vector<std::string>{parts.error()}, c.listed);
    }
}

// The charset is read from the Content-Type header. Leaving the parameter out is accepted, but
// naming an empty charset is not.
TEST(GmailMessage, CharsetNamesInAnyCaseOrQuotedAreAccepted) {
    struct Case {
        std::string content_type;
        bool accepted;
    };
    // In the rows with two charset parameters the first one decides both ways: utf-8 before latin1
    // is accepted, the reverse refused.
    const Case cases[] = {
        {"text/plain; charset=utf-8", true},
        {"text/plain; charset=UTF-8", true},
        {"text/plain; CHARSET=\"Utf8\"", true},
        {"text/plain;charset=US-ASCII", true},
        {"text/plain; charset= \"ascii\" ; format=flowed", true},
        {"text/plain; format=flowed", true},
        {"text/plain", true},
        {"", true},
        {"text/plain; charset=iso-8859-1", false},
        {"text/plain; charset=latin1", false},
        {"text/plain; charset=", false},
        {"text/plain; charset=utf-16", false},
        // Only the first charset parameter counts.
        {"text/plain; charset=utf-8; charset=latin1", true},
        {"text/plain; charset=latin1; charset=utf-8", false},
        // "charset " before the "=" is another parameter's name.
        {"text/plain; charset =latin1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content_type);
        // An empty string in the table means that the part has no Content-Type header at all, not
        // an empty one.
        const Json headers =
            c.content_type.empty() ? Json::array() : Json::array({header("Content-Type", c.content_type)});
        // "Hi" reads the same in all the ASCII-based charsets named here, so acceptance turns on
        // the declared name and not on the bytes.
        const auto parsed = parse_gmail_message(message_with(text_part("text/plain", "Hi"), headers), "m1");
        EXPECT_EQ(parsed.has_value(), c.accepted);
        if (!parsed) {
            EXPECT_EQ(parsed.error(), kGmailBodyUnsupported);
        }
    }
}

// ---- HTML to text -----------------------------------------------------------------------

// One conversion: the text `html` gives, or the code it is refused with.
struct HtmlCase {
    const char* name;
    std::string html;
    std::string outcome; // text or code
};

// Shared by the HTML tests. A mismatch is recorded and the loop goes on, so one run shows all
// failing rows. Every failure is reported from the same line here, and the trace with the row's
// name tells them apart.
void expect_conversions(std::span<const HtmlCase> cases) {
    for (const HtmlCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto text = html_to_text(c.html);
        EXPECT_EQ(text ? *text : text.error(), c.outcome);
    }
}

// Covers tags, skipped elements, references and white space. Block tags give line breaks, but a
// run of them gives one: "a<br><br><p>b</p>" becomes "a\nb", and breaks at either end are trimmed.
TEST(HtmlToText, FollowsTheConversionSteps) {
    const std::string unsupported(kGmailBodyUnsupported);
    // In the unterminated script, "<b" opens a tag that runs to the next ">", which is the one of
    // the closing script tag. That tag is swallowed, the skip never ends and the text is refused.
    // In the reach rows both references mean 65 and differ in leading zeros, so length alone
    // decides. The row with a NUL passes its length, since a plain literal would end at the NUL.
    const HtmlCase cases[] = {
        {"nbsp is a plain space", "a&nbsp;b", "a b"},
        {"two blocks in a row give one LF", "a<br><br><p>b</p>", "a\nb"},
        {"a block at the start is trimmed away", "<p>a</p>", "a"},
        {"style content dropped", "a<style>p { x: 1 }</style>b", "ab"},
        {"head content dropped", "<head><title>T</title></head>body", "body"},
        {"template and script content dropped", "a<template>t</template><script>s</script>b", "ab"},
        {"a closing tag of another name does not end the skip", "<style>x</p>y</style>z", "z"},
        {"unknown reference kept", "&bogus; &amp;", "&bogus; &"},
        {"hexadecimal and decimal A", "&#x41;&#X41;&#65;&#+65;&#x+41;", "AAAAA"},
        {"surrogate kept as written", "&#xD800;", "&#xD800;"},
        {"beyond U+10FFFF kept", "&#x110000;", "&#x110000;"},
        {"U+10FFFF given", "&#x10FFFF;", "\U0010FFFF"},
        {"over 32 bits kept", "&#4294967296;", "&#4294967296;"},
        {"names compare with case", "&Amp;&amp;", "&Amp;&"},
        {"all the named references", "&lt;&gt;&amp;&quot;&apos;&#39;", "<>&\"''"},
        {"a reference out of reach", "&#0000000000000065;", "&#0000000000000065;"},
        {"a reference at the edge of reach", "&#000000000000065;", "A"},
        {"an empty name", "&;", "&;"},
        {"an ampersand alone", "a & b", "a & b"},
        {"a minus sign is no digit", "&#-65;", "&#-65;"},
        {"white space kept inside", "a  \n\n b", "a  \n\n b"},
        {"white space trimmed at the ends", "\u00a0 a \u3000", "a"},
        {"a comment dropped", "a<!-- <p> -->b", "ab"},
        {"comments inside skipped content", "<script><!-- </script> -->x</script>y", "y"},
        {"an unterminated comment", "a<!-- b", unsupported},
        {"an unterminated tag", "a<b", unsupported},
        {"quotes hide a >", "<a title='x>y'>link</a>", "link"},
        {"an unterminated quote", "<a title='x>y>link", unsupported},
        {"the unterminated script", "<script>if (a <b) go();</script>after", unsupported},
        {"an unclosed skip", "<style>x", unsupported},
        {"a self-closed break", "a<br/>b", "a\nb"},
        {"a tag in upper case", "a<BR>b<Script>x</SCRIPT>c", "a\nbc"},
        {"an empty tag is text, an empty closing tag dropped", "a<>b</>c", "a<>bc"},
        {"a closing tag of a skipped name is no skip", "a</script>b", "ab"},
        {"character references inside skipped content", "<style>&lt;</style>", ""},
        {"non-ASCII copied as it is", "Gr\u00fc\u00dfe \U0001F600", "Gr\u00fc\u00dfe \U0001F600"},
        {"NUL from a reference kept for the text check", "a&#0;b", std::string("a\0b", 3)},
    };
    expect_conversions(cases);
}

// A "<" before anything but an ASCII letter, "/", "!" or "?" starts no tag, as the web
// reads it: it stays in the text, and nothing after it is lost. Real tags, comments,
// skipped elements and the refusal of an unterminated tag are as before.
TEST(HtmlToText, KeepsALessThanSignThatStartsNoTag) {
    const std::string unsupported(kGmailBodyUnsupported);
    // In "<<b>bold</b>" the first sign is followed by another "<", starts no tag and stays; the
    // second opens a tag that is dropped, leaving "<bold". Inside a script, "a < b" likewise opens
    // nothing, so the closing tag is found and "after" is kept.
    const HtmlCase cases[] = {
        {"before a space and before a digit", "<p>if a < b then c</p><p>price 3 <5 days</p>",
         "if a < b then c\nprice 3 <5 days"},
        {"before an equals sign", "a <= b", "a <= b"},
        {"at the end of the text", "less than <", "less than <"},
        {"alone", "<", "<"},
        {"before a letter outside ASCII", "x <\u00e9 y", "x <\u00e9 y"},
        {"before a > of its own", "1<2>3", "1<2>3"},
        {"before a tag", "<<b>bold</b>", "<bold"},
        {"beside a reference", "&lt; < &gt;", "< < >"},
        {"inside a skipped element", "<script>if (a < b) go();</script>after", "after"},
        {"inside a style element", "<style>a < b {}</style>c", "c"},
        {"a tag still opens at a letter", "a <b>b</b> c", "a b c"},
        {"a closing tag", "a</p>b", "a\nb"},
        {"a declaration", "<!DOCTYPE html><p>x", "x"},
        {"a processing instruction", "<?xml version=\"1.0\"?>x", "x"},
        {"a comment", "a<!-- c < d -->b", "ab"},
        {"an unterminated tag at a letter", "a <b", unsupported},
        {"an unterminated closing tag", "a </p", unsupported},
    };
    expect_conversions(cases);
}

// A head whose closing tag was left out ends where HTML ends it: at the first element a
// head cannot hold (the body's start tag among them) or at text that is not white space,
// which are then read as the body's. What the head holds is dropped as before.
TEST(HtmlToText, AHeadWithoutItsClosingTagEndsWhereHtmlEndsIt) {
    const std::string unsupported(kGmailBodyUnsupported);
    // Leaving a head open is forgiven, but leaving an element open inside it is not: with the
    // title closed the result is the empty text, and with the title open the text is refused, as
    // any skipped content without its end is.
    const HtmlCase cases[] = {
        {"ended by the body", "<html><head><title>T</title><body>text</body></html>", "text"},
        {"ended by a paragraph", "<head><style>p {}</style><p>one</p>two", "one\ntwo"},
        {"ended by text", "<head><title>T</title>text", "text"},
        {"ended by another element", "<head><meta charset=utf-8><b>bold</b>", "bold"},
        {"ended by a reference", "<head><link rel=x>&amp; more", "& more"},
        {"ended by a less-than sign that opens no tag", "<head><title>T</title>< b", "< b"},
        {"white space, empty elements, declarations and comments stay in it",
         "<head>\n <meta a=b>\t<base href=x><!-- c --><!DOCTYPE html><?xml v?>\r\n<link>text", "text"},
        {"everything a head holds dropped",
         "<head><script>s</script><template>t</template><noframes>n</noframes><title>T</title><p>x", "x"},
        {"a second head start tag stays in it", "<head><head><title>T</title>text", "text"},
        {"other closing tags dropped in it", "<head></title></p><title>T</title>text", "text"},
        {"a closing body tag ends it", "<head><title>T</title></body>text", "text"},
        {"a head open at the end of the text", "<head><title>T</title>", ""},
        {"a head closed as before", "<head><title>T</title></head>\n<p>body", "body"},
        {"a title left open in it", "<head><title>T", unsupported},
    };
    expect_conversions(cases);
}

// Named references are read from HTML's whole table, the longest name the text begins
// with, legacy names without their ";" too; "nbsp" stays a plain space and numeric
// references keep their own rules.
TEST(HtmlToText, ReadsHtmlsWholeTableOfNamedReferences) {
    // The longest name wins, and only legacy names do without the semicolon. "&notin;" is one
    // name, while in "&notit;" the longest match is the legacy "not", so it gives the sign and
    // leaves "it;" as text. "&rsquo" and "&lang=en" stay as written, because those names need
    // their ";".
    const HtmlCase cases[] = {
        {"letters of other languages", "Gr&uuml;&szlig;e &Eacute;&eacute;", "Gr\u00fc\u00dfe \u00c9\u00e9"},
        {"punctuation and currency", "it&rsquo;s &euro; 20 &hellip; &mdash;",
         "it\u2019s \u20ac 20 \u2026 \u2014"},
        {"the six as before", "&lt;&gt;&amp;&quot;&apos;&#39;&nbsp;x", "<>&\"'' x"},
        {"legacy names without their semicolon", "&copy 2026 &amp x &lt3 &eacutex",
         "\u00a9 2026 & x <3 \u00e9x"},
        {"nbsp without its semicolon is a plain space", "a&nbspb", "a b"},
        {"the longest name read", "&notin; &notit; &not", "\u2209 \u00acit; \u00ac"},
        {"a name that needs its semicolon", "&rsquo &euro", "&rsquo &euro"},
        {"names in another case", "&LT;&AMP;&Amp;", "<&&Amp;"},
        {"two characters from one name", "&NotEqualTilde;", "\u2242\u0338"},
        {"the longest name of the table", "&CounterClockwiseContourIntegral;", "\u2233"},
        {"a name longer than any", "&CounterClockwiseContourIntegralX;",
         "&CounterClockwiseContourIntegralX;"},
        {"text that is no reference", "AT&T &lang=en &#xZ; &#", "AT&T &lang=en &#xZ; &#"},
        {"a tab from a name", "a&Tab;b", "a\tb"},
    };
    expect_conversions(cases);
}

// ---- File names, bodies, header names ---------------------------------------------------

TEST(AttachmentFilename, RefusesNamesThatAreUnsafeOnDisk) {
    struct Case {
        std::string name;
        bool accepted;
    };
    // A name is refused for a Windows device name before its first dot, with white space before
    // that dot ignored, so "nul .txt" counts as "nul" while "report.con" is fine. The digits 1 to
    // 9 and the superscripts one to three make COM and LPT device names; COM0, COM10 and a
    // superscript four do not. An empty name is accepted: such parts are listed as unnamed.
    const Case cases[] = {
        {"", true},
        {"report.pdf", true},
        {"Bericht f\u00fcr M\u00e4rz.docx", true},
        {"con.txt", false},
        {"Con", false},
        {"nul .txt", false},
        {"aux\u3000.txt", false},
        {"CONIN$", false},
        {"conout$.log", false},
        {"clock$", false},
        {"COM1", false},
        {"lpt9.txt", false},
        {"COM\u00b9", false},
        {"lpt\u00b2.x", false},
        {"COM\u00b3", false},
        {"COM10", true},
        {"COM0", true},
        {"COM\u2074", true},
        {"console.txt", true},
        {"nullable", true},
        {"report.con", true},
        {"name.", false},
        {" name", false},
        {"name ", false},
        {"\u00a0name", false},
        {"a\u200bb", false},
        {"a\u00adb", false},
        {"a\u202eb", false},
        {"a\u2066b", false},
        {"\ufeffa", false},
        {".", false},
        {"..", false},
        {"...", false},
        {".hidden", true},
        {"a/b", false},
        {"a\\b", false},
        {"a:b", false},
        {"a*b", false},
        {"a?b", false},
        {"a\"b", false},
        {"a<b", false},
        {"a>b", false},
        {"a|b", false},
        {"tab\there", false},
        {"del\x7f", false},
        {"c1\u0085", false},
        {"caf\xe9", false},
        {std::string(180, 'a'), true},
        {std::string(181, 'a'), false},
        // 180 characters of four bytes each are 720 bytes: both bounds at once.
        {[] {
             // Built in a loop because std::string's repeating constructor takes a single char,
             // and this character is four bytes in UTF-8.
             std::string s;
             for (int i = 0; i < 180; ++i)
                 s += "\U0001F600";
             return s;
         }(),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The function answers yes or no; it gives back no corrected name, so a refused name has
        // to be dealt with by its caller.
        EXPECT_EQ(sanitize_attachment_filename(c.name), c.accepted);
    }
}

// Decoding is strict, so that one sequence of bytes has few spellings: padding may be left out,
// but white space, mixed alphabets and stray bits are held.
TEST(DecodeAttachmentBody, AcceptsCanonicalBase64OfTheDeclaredSize) {
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t size;
        std::string outcome; // decoded bytes or code
    };
    const std::string held(kAttachmentHeld);
    const std::string changed(kAttachmentSizeChanged);
    const std::string too_large(kAttachmentTooLarge);
    // "b2s" is 27, 54 and 44 in six bits each: 011011 110110 101100. The first 16 bits are "ok"
    // and the last two, 00, are unused. "b2t" ends in 101101, leaving 01 unused, and is held. In
    // the two rows for too much data, size and text do not fit each other either, so the bounds
    // are judged before the sizes are compared.
    const Case cases[] = {
        {"two letters in three characters", "b2s", 2, "ok"},
        {"two letters in four characters", "b2s=", 2, "ok"},
        {"a declared size of 3", "b2s", 3, changed},
        {"a space", "b2 s", 2, held},
        {"a line break", "b2s=\n", 2, held},
        {"non-zero unused bits", "b2t", 2, held},
        {"padding where none belongs", "b2s==", 2, held},
        {"empty text", "", 0, ""},
        {"URL-safe characters", "-_8", 2, "\xfb\xff"},
        {"standard alphabet without padding", "+/8", 2, "\xfb\xff"},
        {"standard alphabet with padding", "+/8=", 2, "\xfb\xff"},
        {"standard alphabet, longer", "+/+/", 3, "\xfb\xff\xbf"},
        {"mixing - and +", "-/+/", 3, held},
        {"mixing _ and /", "+_8=", 2, held},
        {"a declared size of 5,242,881", "b2s", kMostDecodedAttachmentBytes + 1, too_large},
        {"a text of 6,990,515 bytes", std::string(kMostAttachmentBase64Bytes + 1, 'A'), 0, too_large},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = decode_attachment_body(c.text, c.size);
        // Puts the decoded bytes or the code into one string. The range constructor keeps zero
        // bytes and bytes above 0x7F.
        const std::string outcome = bytes ? std::string(bytes->begin(), bytes->end()) : bytes.error();
        EXPECT_EQ(outcome, c.outcome);
    }
    // The largest body: 5,242,880 bytes in 6,990,507 characters without padding.
    const std::string largest = base64url_encode(std::string(kMostDecodedAttachmentBytes, '\x5a'));
    EXPECT_EQ(decode_attachment_body(largest, kMostDecodedAttachmentBytes)->size(),
              kMostDecodedAttachmentBytes);
}

// The first argument may be any JSON value. Anything but an object with a string under "name"
// compares as unequal, so callers can pass an unchecked element of a headers array.
TEST(NameEqualsIgnoreCase, ComparesTheNameMemberUnderAsciiFolding) {
    struct Case {
        Json value;
        std::string name;
        bool equal;
    };
    // Folding covers A to Z alone: an accented capital differs from its small form, while the
    // plain T between two equal accented letters still matches t. The number 7 is not turned into
    // text to match "7", and trailing white space counts as a difference.
    const Case cases[] = {
        {{{"name", "Content-Type"}}, "content-type", true},
        {{{"name", "CONTENT-TYPE"}, {"value", "x"}}, "Content-Type", true},
        {{{"name", "Content-Type "}}, "Content-Type", false},
        {{{"name", "Subjec"}}, "Subject", false},
        {{{"name", 7}}, "7", false},
        {{{"value", "Subject"}}, "Subject", false},
        {Json::array({"name", "Subject"}), "Subject", false},
        {"Subject", "Subject", false},
        {{{"name", "\u00c9t\u00e9"}}, "\u00e9t\u00e9", false},
        {{{"name", "\u00e9t\u00e9"}}, "\u00e9T\u00e9", true},
        {{{"name", ""}}, "", true},
    };
    for (const Case& c : cases) {
        // The rows have no name of their own, so the JSON value and the name it is compared with
        // identify a failing one.
        SCOPED_TRACE(c.value.dump() + " " + c.name);
        EXPECT_EQ(name_equals_ignore_case(c.value, c.name), c.equal);
    }
}

} // namespace
} // namespace selka
