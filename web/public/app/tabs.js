// The layout tabs, in the tab pattern: one tab in the focus order (the selected one), arrow
// keys, Home and End move between tabs and select the one they reach; each tab names the panel
// it controls, and the panel names the tab that labels it.

const KEY_STEPS = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

export function tabId(index) {
  return `layout-tab-${index}`;
}

// tabs: [{ name, label }]; onSelect(name) is called for a click or a key that reaches a tab.
export function renderTabs(tablist, panel, { tabs, selected, onSelect }) {
  const buttons = tabs.map(({ name, label }, index) => {
    const button = document.createElement("button");
    button.type = "button";
    button.role = "tab";
    button.id = tabId(index);
    button.className = "tab";
    button.dataset.layout = name;
    button.textContent = label;
    button.setAttribute("aria-selected", String(name === selected));
    button.setAttribute("aria-controls", panel.id);
    button.tabIndex = name === selected ? 0 : -1;
    button.addEventListener("click", () => onSelect(name));
    return button;
  });
  if (buttons.length > 0 && !buttons.some((b) => b.tabIndex === 0)) buttons[0].tabIndex = 0;
  // Drawn again after each selection: keep the keyboard's place.
  const focused = tablist.contains(document.activeElement) ? document.activeElement.dataset.layout : null;
  tablist.replaceChildren(...buttons);
  buttons.find((b) => b.dataset.layout === focused)?.focus();
  tablist.onkeydown = (event) => {
    const current = buttons.indexOf(document.activeElement);
    if (current < 0) return;
    let next;
    if (event.key in KEY_STEPS) next = (current + KEY_STEPS[event.key] + buttons.length) % buttons.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = buttons.length - 1;
    else return;
    event.preventDefault();
    for (const b of buttons) b.tabIndex = b === buttons[next] ? 0 : -1;
    buttons[next].focus();
    onSelect(buttons[next].dataset.layout);
  };
  const selectedButton = buttons.find((b) => b.dataset.layout === selected);
  panel.setAttribute("role", "tabpanel");
  if (selectedButton) panel.setAttribute("aria-labelledby", selectedButton.id);
  else panel.removeAttribute("aria-labelledby");
}
