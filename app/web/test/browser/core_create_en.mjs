// First run, the lite start, wallet creation and polling in English
// (the journeys of helpers/core_onboarding_cases.mjs).
import { useBrowser, defineOnboardingTests } from './helpers/core_onboarding_cases.mjs';

useBrowser();
defineOnboardingTests('en', 'create');
