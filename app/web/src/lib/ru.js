export const russianTexts = {};
