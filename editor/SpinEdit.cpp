#include "SpinEdit.h"

#include <QLineEdit>
#include <QLocale>
#include <algorithm>
#include <climits>

#include "RunTime.h"

TSpinEdit::TSpinEdit(QWidget* parent) : QSpinBox(parent) {
    // Plain digits whatever the desktop's language: the text is read back as a number.
    setLocale(QLocale::c());
    setCorrectionMode(QAbstractSpinBox::CorrectToNearestValue);
    setRange(INT_MIN, INT_MAX);
    setValue(0);
}

void TSpinEdit::SetLimits(int minValue, int maxValue) {
    minValue_ = minValue;
    maxValue_ = maxValue;
    if (HasLimits()) {
        setRange(minValue_, maxValue_);
    } else {
        setRange(INT_MIN, INT_MAX);
    }
}

int TSpinEdit::Clamp(int value) const {
    return HasLimits() ? std::clamp(value, minValue_, maxValue_) : value;
}

void TSpinEdit::SetValue(int value) {
    // The box may hold an unfinished text; a value set from code replaces it.
    lineEdit()->setText(QString::number(Clamp(value)));
    setValue(Clamp(value));
}

std::string TSpinEdit::Text() const {
    return lineEdit()->text().toStdString();
}

void TSpinEdit::SetText(const std::string& text) {
    lineEdit()->setText(QString::fromStdString(text));
}

int TSpinEdit::Value() const {
    int value = 0;
    if (!TryStrToInt(lineEdit()->text().toStdString(), value)) {
        return minValue_;
    }
    return value;
}

void TSpinEdit::focusOutEvent(QFocusEvent* event) {
    int value = 0;
    if (TryStrToInt(lineEdit()->text().toStdString(), value) && Clamp(value) != value) {
        SetValue(value);
    }
    QSpinBox::focusOutEvent(event);
}
