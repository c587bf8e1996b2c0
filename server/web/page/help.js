// The help page in one language: ?lang=en or ?lang=zh, else the browser's first preference of
// the two, else Chinese. Without this script both languages show, one after the other.
"use strict";

(function () {
  const asked = new URLSearchParams(window.location.search).get("lang");
  let language = asked === "en" || asked === "zh" ? asked : null;
  if (language === null) {
    const preferred = navigator.languages && navigator.languages.length
      ? navigator.languages : [navigator.language || "zh"];
    language = "zh";
    for (const tag of preferred) {
      const primary = String(tag).toLowerCase().split("-")[0];
      if (primary === "en" || primary === "zh") {
        language = primary;
        break;
      }
    }
  }
  document.documentElement.lang = language === "zh" ? "zh-CN" : "en";
  document.getElementById("help-zh").hidden = language !== "zh";
  document.getElementById("help-en").hidden = language !== "en";
  document.title = language === "zh" ? "Ostavel 常见问题" : "Ostavel help";
})();
