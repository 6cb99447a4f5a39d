// Menu accelerators and predefined entries, as pages name them.
#include <gtest/gtest.h>

#include <climits>
#include <limits>

#include "host/commands/args.hpp"

#include "host/menu.hpp"

namespace dh::host {
namespace {

// Feeds menu text and page-supplied numbers to conversion helpers and compares the results, so no
// menu has to be built. Accelerator text yields either modifier flags plus one key name or an
// error quoting the input, predefined names yield an optional item, and doubles yield an int.
TEST(Accelerator, ParsesModifiersAndKeys) {
    struct Case {
        const char* text;
        bool ctrl, shift, alt, super;
        const char* key;
    };
    // Letter case is ignored and spellings fold into one key name: Esc gives "Escape", ArrowUp
    // gives "Up". In "Ctrl++" the first plus separates and the second is the key.
    const Case cases[] = {
        {"CmdOrCtrl+Shift+K", true, true, false, false, "K"},
        {"commandorcontrol+q", true, false, false, false, "Q"},
        {"Alt+F4", false, false, true, false, "F4"},
        {"Super+F24", false, false, false, true, "F24"},
        {"Ctrl++", true, false, false, false, "Plus"},
        {"Option+Esc", false, false, true, false, "Escape"},
        {"Shift+ArrowUp", false, true, false, false, "Up"},
        {"Ctrl+=", true, false, false, false, "Equal"},
        {"7", false, false, false, false, "7"},
    };
    for (const Case& c : cases) {
        auto a = parse_accelerator(c.text);
        ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error();
        EXPECT_EQ(a->ctrl, c.ctrl) << c.text;
        EXPECT_EQ(a->shift, c.shift) << c.text;
        EXPECT_EQ(a->alt, c.alt) << c.text;
        EXPECT_EQ(a->super, c.super) << c.text;
        EXPECT_EQ(a->key, c.key) << c.text;
    }
}

TEST(Accelerator, RefusesWhatNamesNoKey) {
    // Function keys run from F1 to F24 without leading zeros. A modifier may not repeat, nor stand
    // without a key.
    for (const char* text : {"", "Ctrl+", "Ctrl+Ctrl+A", "Hyper+A", "Ctrl+F25", "Ctrl+F0",
                             "Ctrl+F01", "Ctrl+AB", "Shift", "Ctrl+Shift"}) {
        auto a = parse_accelerator(text);
        ASSERT_FALSE(a.has_value()) << text;
        EXPECT_EQ(a.error(), "invalid accelerator `" + std::string(text) + "`");
    }
}

TEST(Predefined, NamesAndTexts) {
    EXPECT_EQ(parse_predefined("SelectAll"), PredefinedItem::SelectAll);
    // Unlike accelerators, these names are case-sensitive.
    EXPECT_EQ(parse_predefined("selectall"), std::nullopt);
    EXPECT_EQ(predefined_text(PredefinedItem::Separator), "");
    EXPECT_EQ(predefined_text(PredefinedItem::Quit), "_Quit");
}

// Numbers a page sends for positions land in int range, whatever they are.
TEST(PageNumbers, LandInIntRange) {
    // Fractions drop toward zero, so -3.2 gives -3, not -4. Converting an out-of-range double to
    // int is undefined, hence the clamping; NaN fails every comparison and needs its own result,
    // 0.
    const std::pair<double, int> cases[] = {
        {12.7, 12},
        {-3.2, -3},
        {1e300, INT_MAX},
        {-1e300, INT_MIN},
        {std::numeric_limits<double>::infinity(), INT_MAX},
        {-std::numeric_limits<double>::infinity(), INT_MIN},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {4294967296.0, INT_MAX},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(commands::to_int(in), out) << in;
}

}  // namespace
}  // namespace dh::host
