// Whole-number edit box with up/down arrows. Its text is the truth: reading the
// value gives the number of the text, or the minimum when the text is no number.
#pragma once

#include <QSpinBox>
#include <string>

class TSpinEdit : public QSpinBox {
  public:
    explicit TSpinEdit(QWidget* parent = nullptr);

    // Limits; a minimum equal to the maximum means no limits.
    int MinValue() const { return minValue_; }
    int MaxValue() const { return maxValue_; }
    void SetLimits(int minValue, int maxValue);

    // Clamped into the limits when there are any.
    void SetValue(int value);
    // The number of the text, or MinValue() when the text is not a number.
    int Value() const;

    bool HasLimits() const { return minValue_ != maxValue_; }

    // The text as it stands in the box.
    std::string Text() const;
    void SetText(const std::string& text);

  protected:
    void focusOutEvent(QFocusEvent* event) override;

  private:
    int Clamp(int value) const;

    int minValue_ = 0;
    int maxValue_ = 0;
};
