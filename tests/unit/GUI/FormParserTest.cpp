/*
 * Tests FormParser, which turns the fields and groups declared on it into starting FormValues and
 * parses edited values back into ParsedArgs. addArgument, addGroupArgument and
 * addMutuallyExclusiveGroup return indices, and FormValues keys texts, more and chosen by those
 * same indices. A group hands back only its chosen member, and values that cannot be handed back
 * raise a FormError naming the field, or no field when the fault is in a group. The last test runs
 * the GUI's own share form as configureGUIParser builds it.
 */
#include "addons/GUI/FormGenerator/FormParser.hpp"

#include <gtest/gtest.h>

#include "addons/GUI/GUIMain.hpp"

namespace pwg::form {
namespace {

// A form of each kind of field: a required file, an optional text, a flag,
// and a required group of a flag and a drop-down.
struct SampleForm {
    // Declared before the indices so it exists when the constructor fills them in.
    FormParser parser{"Sample"};
    std::size_t file, note, verbose, group, local, remote;

    SampleForm() {
        file = parser.addArgument(
            "file",
            {.label = "File", .widget = Widget::FileChooser, .readOnly = true, .required = true});
        note = parser.addArgument("--note", {.label = "Note", .defaultValue = "hello"});
        verbose = parser.addArgument("--verbose", {.label = "Verbose", .widget = Widget::Flag});
        // The true marks the group as required, which is why choosing nothing in it is refused
        // with "Where: choose one".
        group = parser.addMutuallyExclusiveGroup("Where", true);
        // No dest is given; the next test shows "--keep-local" becomes the key "keepLocal".
        local = parser.addGroupArgument(group, "--keep-local", {.widget = Widget::Flag});
        remote = parser.addGroupArgument(
            group, "-r", {.dest = "remote", .widget = Widget::DropDown, .choices = {"one", "two"}});
    }
};

TEST(FormParserTest, StartsWithDefaultsTheFirstChoiceAndTheFirstGroupMember) {
    SampleForm form;
    const FormValues values = form.parser.initialValues();
    // A required field with no default starts empty, a drop-down starts at its first choice, and a
    // group starts on its first member.
    EXPECT_EQ(values.texts.at(form.file), "");
    EXPECT_EQ(values.texts.at(form.note), "hello");
    EXPECT_EQ(values.texts.at(form.remote), "one");
    EXPECT_EQ(values.chosen.at(form.group), form.local);
    EXPECT_EQ(form.parser.fields()[form.local].options.dest, "keepLocal");
}

TEST(FormParserTest, HandsBackOnlyTheChosenGroupMember) {
    SampleForm form;
    FormValues values = form.parser.initialValues();
    values.texts[form.file] = "/tmp/a.txt";

    ParsedArgs local = form.parser.parse(values);
    EXPECT_EQ(local.get<std::string>("file"), "/tmp/a.txt");
    EXPECT_EQ(local.get<std::string>("note"), "hello");
    EXPECT_FALSE(local.get<bool>("verbose"));
    EXPECT_TRUE(local.get<bool>("keepLocal"));
    // remote is left out because it is not the chosen group member, even though its text holds
    // "one".
    EXPECT_FALSE(local.contains("remote"));

    values.chosen[form.group] = form.remote;
    values.texts[form.remote] = "two";
    // A flag's text of "1" turns it on.
    values.texts[form.verbose] = "1";
    values.texts[form.note] = "";
    ParsedArgs remote = form.parser.parse(values);
    EXPECT_EQ(remote.get<std::string>("remote"), "two");
    EXPECT_FALSE(remote.contains("keepLocal"));
    EXPECT_FALSE(remote.contains("note"));  // an empty optional text is left out
    EXPECT_TRUE(remote.get<bool>("verbose"));
}

// A chooser of several paths hands back the first as its value and the
// others as a list, an empty one when a single path was picked.
TEST(FormParserTest, AChooserOfSeveralPathsHandsBackTheRestAsAList) {
    FormParser parser{"Sample"};
    const auto file = parser.addArgument("file", {.widget = Widget::FileChooser,
                                                  .readOnly = true,
                                                  .required = true,
                                                  .moreDest = "moreFiles"});
    FormValues values = parser.initialValues();
    // A single path still yields moreFiles, as an empty list.
    values.texts[file] = "/tmp/photos";
    EXPECT_EQ(parser.parse(values).get<std::vector<std::string>>("moreFiles"),
              std::vector<std::string>());
    values.texts[file] = "/tmp/a.txt";
    values.more[file] = {"/tmp/b.txt", "/tmp/c d.txt"};
    const ParsedArgs args = parser.parse(values);
    EXPECT_EQ(args.get<std::string>("file"), "/tmp/a.txt");
    EXPECT_EQ(args.get<std::vector<std::string>>("moreFiles"),
              (std::vector<std::string>{"/tmp/b.txt", "/tmp/c d.txt"}));
}

TEST(FormParserTest, RefusesWhatCannotBeHandedBack) {
    SampleForm form;
    struct Case {
        const char* what;
        std::function<void(FormValues&)> change;
        // The index the error points at, or nullopt when the error belongs to a group rather than
        // to one field.
        std::optional<std::size_t> field;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no file", [](FormValues&) {}, form.file, "File is required"},
        {"choice off the list",
         [&](FormValues& v) {
             v.texts[form.file] = "a";
             v.chosen[form.group] = form.remote;
             v.texts[form.remote] = "three";
         },
         form.remote, "remote: invalid choice: 'three'"},
        {"nothing chosen in a required group",
         [&](FormValues& v) {
             v.texts[form.file] = "a";
             v.chosen[form.group] = std::nullopt;
         },
         std::nullopt, "Where: choose one"},
        {"a choice from outside the group",
         [&](FormValues& v) {
             v.texts[form.file] = "a";
             // note is a real field but not a member of the group, so it cannot be the group's
             // choice.
             v.chosen[form.group] = form.note;
         },
         std::nullopt, "Where: not one of its choices"},
    };
    for (const auto& c : cases) {
        FormValues values = form.parser.initialValues();
        c.change(values);
        try {
            form.parser.parse(values);
            ADD_FAILURE() << c.what << ": parsed";
        } catch (const FormError& error) {
            EXPECT_EQ(error.field(), c.field) << c.what;
            EXPECT_EQ(error.what(), c.message) << c.what;
        }
    }
}

// The window's own form: untouched, the upload choice carries the first
// retention time; the direct choice carries no upload at all.
TEST(FormParserTest, ShareFormHandsTheShareItsFileAndUploadChoice) {
    FormParser parser("A software that make you share file easier");
    // The path given here becomes the starting text of field 0; the form gets three fields and one
    // required group.
    gui::configureGUIParser(parser, "/srv/report.pdf");
    const auto& fields = parser.fields();
    ASSERT_EQ(fields.size(), 3u);
    ASSERT_EQ(parser.groups().size(), 1u);
    EXPECT_EQ(parser.groups()[0].title, "Upload mode");
    EXPECT_TRUE(parser.groups()[0].required);

    FormValues values = parser.initialValues();
    EXPECT_EQ(values.texts.at(0), "/srv/report.pdf");
    ParsedArgs direct = parser.parse(values);
    EXPECT_EQ(direct.get<std::string>("file"), "/srv/report.pdf");
    EXPECT_FALSE(direct.has("upload"));

    // Picking the group's second member with its text untouched hands back the first retention
    // choice, "3 hours".
    values.chosen[0] = parser.groups()[0].members[1];
    ParsedArgs upload = parser.parse(values);
    EXPECT_EQ(upload.get<std::string>("upload"), "3 hours");
    EXPECT_EQ(fields[2].options.choices,
              (std::vector<std::string>{"3 hours", "6 hours", "12 hours", "24 hours", "72 hours",
                                        "1 week", "2 weeks"}));
}

}  // namespace
}  // namespace pwg::form
