#pragma once

// The product's web pages. Macros because a template text is built from the download address
// at compile time; use FaqPageUrl() and DownloadPageUrl() everywhere else.
#define OSTAVEL_FAQ_PAGE_URL "https://ostavel.example/faq"
#define OSTAVEL_DOWNLOAD_PAGE_URL "https://ostavel.example/download"
