#pragma once

#include <QColor>
#include <QFont>
#include <QGroupBox>
#include <QRect>
#include <QString>
#include <cstdint>

// The blue of the titles in the program's own windows (0x00BBGGRR).
inline constexpr uint32_t kTitleBlue = 0x00C80000;

// A group box that draws itself: an etched frame of two lines in the palette's shadow and
// highlight colours, broken at the top for a title in its own font and in a colour the owner
// chooses. Title, alignment and frame rectangle are taken once, by PreSubclassWindow.
class GroupBox : public QGroupBox {
    Q_OBJECT

  public:
    static constexpr int kAlignLeft = 0x100;
    static constexpr int kAlignRight = 0x200;
    static constexpr int kAlignCenter = 0x300;

    explicit GroupBox(QWidget* parent = nullptr);

    // Takes the title (the widget's text), the alignment and the frame rectangle from the
    // widget as it is now. Called once, after text, alignment and geometry are set.
    void PreSubclassWindow();

    // color is 0x00BBGGRR. Without redraw nothing changes on screen until the next paint.
    void SetTitleColor(uint32_t color, bool redraw);

    QColor titleColor() const { return titleColor_; }
    const QFont& titleFont() const { return titleFont_; }
    int alignmentCode() const { return alignment_; }
    const QString& subclassedTitle() const { return title_; }

    // Where the frame's top line lies and where it stops either side of the title.
    struct TitleGeometry {
        int lineY = 0;
        int x1 = 0;
        int x2 = 0;
        int titleWidth = 0;
        int titleHeight = 0;
    };
    TitleGeometry ComputeTitleGeometry() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor frameColor_;
    QColor highlightColor_;
    QColor disabledFrameColor_;
    QColor disabledHighlightColor_;
    int lineWidth_ = 1;
    QColor titleColor_ = QColor(0, 0, 0);
    QFont titleFont_;
    QString title_;
    int alignment_ = kAlignLeft;
    int titleIndent_ = 8;
    QRect frameRect_;
};

// 0x00BBGGRR as the colour it names.
QColor ColorFromColorRef(uint32_t color);
