// A Qt header in the core: the layer check must refuse this tree.
#include <QImage>
