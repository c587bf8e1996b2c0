#pragma once

#include <QString>
#include <QWidget>

// A static control of a dialog template: a text, a black rectangle or an etched line.
// Text lines are laid out at the template font's own line pitch (the dialog unit height)
// rather than at the line box of the Linux font, which for CJK fonts is much taller and
// would push the second line of a three-line text out of its box.
class DialogStatic : public QWidget {
    Q_OBJECT

  public:
    enum class Look { Text, BlackRect, EtchedLine };

    explicit DialogStatic(Look look, QWidget* parent = nullptr);

    // "\r\n" (or "\n") is a line break; long lines wrap unless single-line.
    void SetText(const QString& text);
    const QString& Text() const { return text_; }
    void SetSingleLine(bool singleLine);
    bool SingleLine() const { return singleLine_; }
    // Line pitch in pixels; 0 takes the font's own line spacing.
    void SetLinePitch(int pitch);
    int LinePitch() const { return linePitch_; }
    Look Appearance() const { return look_; }

    // The lines as they are drawn at the current width (for tests and for sizing).
    QStringList LaidOutLines() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    template <typename Visitor>
    void ForEachLine(Visitor visitor) const;

    Look look_;
    QString text_;
    bool singleLine_ = false;
    int linePitch_ = 0;
};
