/*
 * Tests TSpinEdit's value rules. SetValue clamps into the limits only when the minimum and maximum
 * differ. Text that is not a number reads as the minimum. Losing focus writes the clamped value
 * back into the text. Each case builds a fresh widget, after EnsureApplication has made sure a Qt
 * application exists.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QLineEdit>

#include "EditorTestSupport.h"
#include "SpinEdit.h"

namespace {

struct TSpinCase {
    int minValue;
    int maxValue;
    int set;
    int expected;
};

class SpinEditTest : public ::testing::Test {
  protected:
    void SetUp() override { EnsureApplication(); }
};

TEST_F(SpinEditTest, SettingClampsOnlyWithLimits) {
    const TSpinCase cases[] = {
        {1, 20, 50, 20},  {1, 20, 0, 1},        {1, 20, 7, 7},
        {0, 0, -5, -5},   {0, 0, 70000, 70000}, {0, 0, 2147483647, 2147483647},
        {5, 5, 123, 123},  // a minimum equal to the maximum means no limits
    };
    // Traced: limits 1..20 with 50 set give 20, and with 0 set give 1; limits 0..0 impose none, so
    // 70000 stays 70000.
    for (const TSpinCase& c : cases) {
        TSpinEdit spin;
        spin.SetLimits(c.minValue, c.maxValue);
        spin.SetValue(c.set);
        EXPECT_EQ(spin.Value(), c.expected) << c.minValue << ".." << c.maxValue << " set " << c.set;
    }
}

TEST_F(SpinEditTest, TextThatIsNoNumberReadsAsTheMinimum) {
    // With limits 0..0 the minimum is 0, so an empty or bare "-" text reads as 0 even though 21
    // was set before.
    for (const TSpinCase& c : {TSpinCase{1, 20, 5, 1}, TSpinCase{0, 0, 21, 0}}) {
        TSpinEdit spin;
        spin.SetLimits(c.minValue, c.maxValue);
        spin.SetValue(c.set);
        spin.SetText("");
        EXPECT_EQ(spin.Value(), c.expected);
        spin.SetText("-");
        EXPECT_EQ(spin.Value(), c.expected);
    }
}

TEST_F(SpinEditTest, LeavingWithAValueOutsideTheLimitsPutsTheClampedValueBack) {
    TSpinEdit spin;
    spin.SetLimits(1, 20);
    spin.SetValue(3);
    spin.SetText("50");
    // The event is sent straight to the widget, so the test works without showing the widget or
    // moving the focus.
    QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
    QApplication::sendEvent(&spin, &out);
    EXPECT_EQ(spin.Value(), 20);
    EXPECT_EQ(spin.Text(), "20");
}

}  // namespace
