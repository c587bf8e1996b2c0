#include "ui/templates/strings.h"

#include "ui/templates/resource_urls.h"

std::string_view AboutMenuText() {
    return "关于 Vistrel(&A)...";
}

std::string_view FaqPageUrl() {
    return OSTAVEL_FAQ_PAGE_URL;
}

std::string_view DownloadPageUrl() {
    return OSTAVEL_DOWNLOAD_PAGE_URL;
}
